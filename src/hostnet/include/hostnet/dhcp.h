// The DHCP servers of the host's links, as NetworkManager holds them from
// its leases: the one place besides the broadcast address a DHCP client
// needs to send to (a renewal goes to the server that gave the lease).
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "hostnet/prefix.h"
#include "process/runner.h"

namespace quellor::hostnet {

// Every IPv4 DHCP server of a lease NetworkManager holds, sorted, each
// once; none when no link has a lease. Asks `nmcli` through `runner`.
Result<std::vector<Prefix>> DhcpServers(process::Runner& runner);

// The servers named in `nmcli -t -f DHCP4 device show` output: lines
// "DHCP4.OPTION[N]:dhcp_server_identifier = ADDRESS". Anything that is no
// IPv4 address is left out.
std::vector<Prefix> ParseDhcpServers(std::string_view nmcliOutput);

}  // namespace quellor::hostnet
