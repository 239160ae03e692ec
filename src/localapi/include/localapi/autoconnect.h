// The auto-connect setting as GET /settings/autoconnect answers it, shared
// by the service that writes it and the client that reads it:
// {"autoconnect": true|false}. On: every boot starts connected to the
// stored selection, when somebody is logged in and a server is stored.
#pragma once

#include <tuple>

#include "jsonform/jsonform.h"

namespace quellor::localapi {

struct AutoConnectJson {
  bool On = false;

  static constexpr auto jsonFields() { return std::make_tuple(jsonform::Field("autoconnect", &AutoConnectJson::On)); }
};

}  // namespace quellor::localapi
