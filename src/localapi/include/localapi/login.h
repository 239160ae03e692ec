// The body of a login request, shared by the client that sends it and the
// service that reads it: {"username": ..., "password": ...}.
#pragma once

#include <string>
#include <tuple>

#include "jsonform/jsonform.h"

namespace quellor::localapi {

struct ServiceLoginJson {
  std::string User;
  std::string Password;

  static constexpr auto jsonFields() {
    using S = ServiceLoginJson;
    return std::make_tuple(jsonform::Field("username", &S::User),
                           jsonform::Field("password", &S::Password));
  }
};

}  // namespace quellor::localapi
