#include "peeraccess/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>

#include "peeraccess/sockdiag.h"

namespace quellor::peeraccess {

namespace {

bool isWildcard(const Address& a) {
  const std::size_t length = a.family == AF_INET ? 4 : 16;
  return std::all_of(a.ip.begin(), a.ip.begin() + static_cast<std::ptrdiff_t>(length),
                     [](std::uint8_t b) { return b == 0; });
}

}  // namespace

Address NumericAddress(const std::string& host, std::uint16_t port) {
  Address out;
  out.port = port;
  if (::inet_pton(AF_INET, host.c_str(), out.ip.data()) == 1) {
    out.family = AF_INET;
  } else if (::inet_pton(AF_INET6, host.c_str(), out.ip.data()) == 1) {
    out.family = AF_INET6;
  } else {
    out = {};
  }
  return out;
}

Result<uid_t> ListenerOwner(const Address& address) {
  // A peer no connection has (port 0): the kernel's look-up falls back to
  // the listener that would take a connection to `address`.
  Address nobody;
  nobody.family = address.family;
  int channel = -1;
  std::uint32_t sequence = 0;
  const Result<DiagSocket> found = FindTcpSocket(channel, sequence, address, nobody);
  if (channel >= 0) ::close(channel);
  if (!found.err.ok()) return {0, found.err};
  const DiagSocket& socket = found.value;
  const bool takesAddress = socket.source.port == address.port &&
                            (SameEnd(socket.source, address) || isWildcard(socket.source));
  if (socket.state != TCP_LISTEN || !takesAddress) {
    return {0, Error::NotFound("nothing listens on " + address.ToString())};
  }
  // A listener no program holds has no owner to tell (the kernel would
  // say uid 0).
  if (socket.inode == 0) return {0, Error::NotFound("the listener on " + address.ToString() + " is closed")};
  return {socket.uid, {}};
}

}  // namespace quellor::peeraccess
