// The servers' names as GET /servers/names answers them, shared by the
// service that writes them and the client that reads them: the names and
// the host names as two lists of the same length, ordered by name (byte
// order), {"names": [...], "hostnames": [...]}; both empty when the
// account has no locations. No keys are repeated per server, so the answer
// is a third of the whole records' size and quick to read: completion asks
// for it on every Tab.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "jsonform/jsonform.h"

namespace quellor::localapi {

struct ServerNamesJson {
  std::vector<std::string> names;
  std::vector<std::string> hostnames;

  static constexpr auto jsonFields() {
    return std::make_tuple(jsonform::Field("names", &ServerNamesJson::names),
                           jsonform::Field("hostnames", &ServerNamesJson::hostnames));
  }
};

}  // namespace quellor::localapi
