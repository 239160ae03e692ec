// The auto-connect setting as GET /settings/autoconnect answers it, shared
// by the service that writes it and the client that reads it:
// {"autoconnect": true|false, "fastest": true|false}. On: every boot starts
// connected to the stored selection, when somebody is logged in and a
// server is stored; with "fastest" the location with the lowest round trip
// measured at boot becomes the selection first.
#pragma once

#include <tuple>

#include "jsonform/jsonform.h"

namespace quellor::localapi {

struct AutoConnectJson {
  bool On = false;
  bool Fastest = false;

  static constexpr auto jsonFields() {
    return std::make_tuple(jsonform::Field("autoconnect", &AutoConnectJson::On),
                           jsonform::Field("fastest", &AutoConnectJson::Fastest));
  }
};

}  // namespace quellor::localapi
