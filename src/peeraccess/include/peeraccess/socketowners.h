// Which user owns the socket at the other end of a TCP connection on this
// host. The kernel is asked through NETLINK_SOCK_DIAG (inet_diag): an exact
// look-up of the client's socket by the connection's address and port pair,
// whose answer carries the socket owner's uid. Unlike SO_PEERCRED this works
// for TCP over loopback, which is how clients reach the local API.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace quellor::peeraccess {

// An IPv4 or IPv6 address with a port.
struct Address {
  int family = AF_UNSPEC;             // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> ip{};  // network order; IPv4 in the first four bytes
  std::uint16_t port = 0;             // host order

  // "127.0.0.1:40000", "[::1]:40000".
  std::string ToString() const;
};

// The address in `sa`, as accept(2) and getsockname(2) give it. An IPv4
// address mapped into IPv6 (a dual-stack listener's view of an IPv4 client)
// is given as the IPv4 address it is, which is how the client's own socket
// knows it. Family AF_UNSPEC for anything else.
Address AddressOf(const sockaddr* sa, socklen_t length);

// 127.0.0.0/8 or ::1.
bool IsLoopback(const Address& address);

// One accepted connection: the server's end and the client's.
struct Connection {
  Address local;
  Address peer;
};

// The owner in the kernel's answer to the look-up of `connection`'s client
// socket: NotFound unless the answer is that very socket, held by a program,
// in a state of an accepted connection.
Result<uid_t> OwnerInAnswer(std::string_view answer, const Connection& connection);

class SocketOwners {
 public:
  virtual ~SocketOwners() = default;
  // The uid that owns the client's socket of `connection`, which must be
  // in this network namespace. Safe to call from several threads at once.
  virtual Result<uid_t> PeerOwner(const Connection& connection) const = 0;
};

// Asks the kernel on one netlink socket, kept open (making one per call
// would cost more than the look-up itself) and used by one call at a time;
// the kernel answers while it takes the request, so no call waits.
class KernelSocketOwners final : public SocketOwners {
 public:
  KernelSocketOwners() = default;
  ~KernelSocketOwners() override;
  KernelSocketOwners(const KernelSocketOwners&) = delete;
  KernelSocketOwners& operator=(const KernelSocketOwners&) = delete;

  Result<uid_t> PeerOwner(const Connection& connection) const override EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  mutable int socket_ GUARDED_BY(mutex_) = -1;  // opened at the first call
  mutable std::uint32_t sequence_ GUARDED_BY(mutex_) = 0;
};

}  // namespace quellor::peeraccess
