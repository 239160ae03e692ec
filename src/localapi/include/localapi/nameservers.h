// The name servers as GET /settings/dns answers them, shared by the
// service that writes it and the client that reads it:
// {"dns": ["9.9.9.9", ...], "source": "yours"|"vpn"}. "dns": the user's
// choice, canonical, in order; empty when the VPN's are used.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "jsonform/jsonform.h"

namespace quellor::localapi {

inline constexpr const char* kDnsYours = "yours";
inline constexpr const char* kDnsVpn = "vpn";

struct NameServersJson {
  std::vector<std::string> Dns;
  std::string Source = kDnsVpn;

  static constexpr auto jsonFields() {
    return std::make_tuple(jsonform::Field("dns", &NameServersJson::Dns),
                           jsonform::Field("source", &NameServersJson::Source));
  }
};

}  // namespace quellor::localapi
