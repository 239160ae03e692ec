// Which networks may go around the tunnel: an IPv4 or IPv6 network in its
// canonical form, never the whole address space (/0), never one that holds
// a VPN server's address or lies over the tunnel's own network, since
// either would take the tunnel's own traffic out of it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "hostnet/prefix.h"

namespace quellor::split {

// `text` ("192.0.2.0/24", "2001:db8::/48", an address alone for one host)
// as a subnet that may be excluded. Invalid input with the reason: not a
// network, host bits set, /0, or over one of `kept` (the servers' addresses
// and the tunnel's networks).
Result<hostnet::Prefix> ExcludableSubnet(std::string_view text, const std::vector<hostnet::Prefix>& kept);

// The same from a path's two segments, the address and the prefix length
// ("/split/subnets/192.0.2.0/24").
Result<hostnet::Prefix> SubnetFromSegments(std::string_view address, std::string_view length,
                                           const std::vector<hostnet::Prefix>& kept);

// The network an interface address is on, from its text with the prefix
// length ("10.8.0.2/24" is on 10.8.0.0/24); an address alone is itself.
std::optional<hostnet::Prefix> NetworkOf(std::string_view address);

// Whether the two networks share any address.
bool Overlap(const hostnet::Prefix& a, const hostnet::Prefix& b);

}  // namespace quellor::split
