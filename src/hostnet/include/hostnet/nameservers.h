// Name servers of the user's choice: one to three IPv4 or IPv6 addresses,
// each parsed and written back canonically, in the order given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "hostnet/prefix.h"

namespace quellor::hostnet {

inline constexpr std::size_t kMostNameServers = 3;

// The addresses, canonical; an InvalidInput error naming the culprit
// (escaped) when there are none or more than three, one is no unicast
// address (a network, loopback, unspecified, multicast) or repeats one.
Result<std::vector<Prefix>> ParseNameServers(const std::vector<std::string>& addresses);

// The same from one comma-separated list, as the local API carries it.
Result<std::vector<Prefix>> ParseNameServerList(std::string_view commaSeparated);

// The addresses as texts (Prefix::Text), for the record and the answers.
std::vector<std::string> NameServerTexts(const std::vector<Prefix>& servers);

// The first of `servers` inside `lan` (Lan()), or none.
std::optional<Prefix> NameServerOnLan(const std::vector<Prefix>& servers, const std::vector<Prefix>& lan);

}  // namespace quellor::hostnet
