// The kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) for TCP:
// one socket found by its own address and its peer's, with its state and
// its owner's uid. Both directions of the local API's trust use it: the
// service asks who owns a client's socket (socketowners.h), the client who
// owns the listener it reached (listener.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "peeraccess/socketowners.h"

namespace quellor::peeraccess {

// One TCP socket as the kernel reports it.
struct DiagSocket {
  Address source;       // its own end (a mapped IPv4 address as IPv4)
  Address destination;  // its peer's end; port 0 for a listener
  unsigned state = 0;   // TCP_ESTABLISHED, TCP_LISTEN, ...
  uid_t uid = 0;
  // 0 when no program holds the socket (closed, or in TIME_WAIT); the
  // kernel then reports uid 0, whoever made it.
  std::uint64_t inode = 0;
};

// The same family, address and port.
bool SameEnd(const Address& a, const Address& b);

// The socket of this network namespace whose own end is `source` and whose
// peer is `destination`. Asked on the netlink socket `channel`, opened here
// when it is -1 and closed again (back to -1) after a fault, so that a
// caller may keep it between calls (making one per call costs more than
// the look-up itself); one call uses it at a time, and `sequence` numbers
// its requests. The kernel answers while it takes the request, so no call
// waits. It falls back to a listener on `source` when no connection has
// the pair: callers check that what it found is what they asked for.
// NotFound when it knows no such socket.
Result<DiagSocket> FindTcpSocket(int& channel, std::uint32_t& sequence, const Address& source,
                                 const Address& destination);

// Every TCP socket of this network namespace in one of `states` (a mask:
// 1 << TCP_ESTABLISHED and the like), of either family, asked on a
// netlink socket of its own. Costs a walk of the kernel's socket tables:
// for occasional questions, not for each request.
Result<std::vector<DiagSocket>> ListTcpSockets(unsigned states);

// The sockets in one chunk of the kernel's answer to a listing asked with
// `sequence`, appended to `out`; true once the answer's end came. An error
// for an answer that reports one, or is cut short.
Result<bool> ParseDiagListing(std::string_view chunk, std::uint32_t sequence, std::vector<DiagSocket>& out);

// The socket the kernel's `answer` to a look-up of `source` reports:
// NotFound for its answer that it knows none, an error for any other
// answer that names no socket or is cut short.
Result<DiagSocket> ParseDiagAnswer(std::string_view answer, const Address& source);

}  // namespace quellor::peeraccess
