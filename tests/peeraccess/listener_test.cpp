// The look-up of a listener's owner against real sockets in the test's own
// network namespace; a listener of another user is made with that user's
// file-system uid, which the kernel gives the socket. Needs root.
#include "peeraccess/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/netns.h"

namespace quellor::peeraccess {
namespace {

constexpr std::uint16_t kPort = 3747;

// A socket listening on `host`:kPort, made as `uid`; -1 on failure.
int listenAs(uid_t uid, int family, const char* host) {
  ::setfsuid(uid);
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setfsuid(0);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(kPort);
    ::inet_pton(AF_INET, host, &in->sin_addr);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(kPort);
    ::inet_pton(AF_INET6, host, &in6->sin6_addr);
    const int dual = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dual, sizeof dual);
    length = sizeof *in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) {
    ADD_FAILURE() << "listen on " << host << ": " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ListenerOwnerTest, TellsTheOwnerOfWhateverTakesTheAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a socket of another user, a network namespace)";
  QUELLOR_ENTER_NETNS();
  const Address service = NumericAddress("127.0.0.1", kPort);
  ASSERT_EQ(service.family, AF_INET);
  struct Case {
    uid_t uid;
    int family;
    const char* host;
  } cases[] = {
      {0, AF_INET, "127.0.0.1"},
      {1000, AF_INET, "127.0.0.1"},
      {4321, AF_INET, "0.0.0.0"},  // the wildcard takes the service's address too
      {4321, AF_INET6, "::"},      // as does a dual-stack one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " of uid " + std::to_string(c.uid));
    const int fd = listenAs(c.uid, c.family, c.host);
    if (fd < 0) continue;
    const Result<uid_t> owner = ListenerOwner(service);
    ::close(fd);
    ASSERT_TRUE(owner.err.ok()) << owner.err.message();
    EXPECT_EQ(owner.value, c.uid);
  }
  // Nobody listens there: not at all, or only on another address.
  EXPECT_TRUE(ListenerOwner(service).err.IsNotFound());
  const int other = listenAs(1000, AF_INET, "127.0.0.2");
  EXPECT_TRUE(ListenerOwner(service).err.IsNotFound());
  ::close(other);
  EXPECT_EQ(NumericAddress("localhost", kPort).family, AF_UNSPEC);
}

}  // namespace
}  // namespace quellor::peeraccess
