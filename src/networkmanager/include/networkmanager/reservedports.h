// Keeps a fixed listening port of ours out of the kernel's choice of
// ephemeral ports. A port inside the ephemeral range (the relay's 44194 is)
// can otherwise be taken by any outgoing connection, and stays taken for
// the minute such a connection lingers in TIME_WAIT: a listener started
// then fails to bind. The kernel skips the ports listed in
// ip_local_reserved_ports when it picks one; binding to them explicitly
// still works.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quellor::networkmanager {

inline constexpr char kReservedPortsPath[] = "/proc/sys/net/ipv4/ip_local_reserved_ports";

// The kernel's list ("8080,9000-9010", or empty) with `port` in it: the
// same list when a number or a range already covers the port, otherwise
// the port appended. Entries the function cannot read are kept as they are.
std::string WithReservedPort(std::string_view list, int port);

// Adds `port` to the reserved list at `path`, keeping every entry already
// there (other programs reserve ports too); writes nothing when the port is
// reserved already.
Error ReserveLocalPort(int port, const std::string& path = kReservedPortsPath);

}  // namespace quellor::networkmanager
