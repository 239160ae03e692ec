// A choice of server and protocol, the one record of it in both programs:
// the supervisor's target and its file, the stored selection, the profile
// NetworkManager holds and the target GET /connect reports are each this
// pair, with what they add beside it.
#pragma once

#include <string>

namespace quellor::localapi {

struct Choice {
  std::string ServerHostname;  // the server's host name, as the account's locations give it
  std::string Protocol;        // the protocol identifier, lower case
  friend bool operator==(const Choice&, const Choice&) = default;
};

}  // namespace quellor::localapi
