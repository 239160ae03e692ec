// Which user owns the socket listening on an address of this host: what a
// client learns, before it sends anything, about the program it reached.
// The port of the local API is not privileged, so while the service is
// down any user may listen there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/error.h"
#include "peeraccess/socketowners.h"

namespace quellor::peeraccess {

// A numeric IPv4 or IPv6 address with `port`; family AF_UNSPEC for any
// other text (no name is looked up).
Address NumericAddress(const std::string& host, std::uint16_t port);

// The uid owning the listening TCP socket that takes connections to
// `address` (bound to it or to the wildcard address) in this network
// namespace, as the kernel reports it. NotFound when nothing listens there.
Result<uid_t> ListenerOwner(const Address& address);

}  // namespace quellor::peeraccess
