// The kill switch as GET /settings/killswitch answers it, shared by the
// service that writes it and the client that reads it:
// {"killswitch": true|false, "blocking": true|false}. "blocking": the rules
// are in force right now (a connection is wanted).
#pragma once

#include <tuple>

#include "jsonform/jsonform.h"

namespace quellor::localapi {

struct KillSwitchJson {
  bool On = false;
  bool Blocking = false;

  static constexpr auto jsonFields() {
    using K = KillSwitchJson;
    return std::make_tuple(jsonform::Field("killswitch", &K::On), jsonform::Field("blocking", &K::Blocking));
  }
};

}  // namespace quellor::localapi
