// The kernel look-up, against real sockets: clients run as other users
// (setpriv) and connect over loopback inside the test's own network
// namespace. Needs root; skipped otherwise.
#include "peeraccess/socketowners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace quellor::peeraccess {
namespace {

constexpr uid_t kOtherUid = 4321;

// Connects to argv[1]:argv[2] and, by argv[3]: waits for the server to
// close ("wait"), does so after shutting its sending side ("half"), or
// closes at once and ends ("close").
constexpr char kClient[] = R"(
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
if sys.argv[3] == "close":
    s.close()
    sys.exit(0)
if sys.argv[3] == "half":
    s.shutdown(socket.SHUT_WR)
s.recv(1)
)";

// A network namespace of the test's own with loopback up: nothing of the
// host's is listened on or looked up. Empty on success, else why not.
std::string enterNetworkNamespace() {
  if (::geteuid() != 0) return "needs root (a client of another user, a network namespace)";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is not installed";
  if (::unshare(CLONE_NEWNET) != 0) return std::string("no network namespace: ") + std::strerror(errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags |= IFF_UP) &&
                  ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up ? "" : "loopback could not be brought up";
}

class SocketOwnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = enterNetworkNamespace();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    for (pid_t pid : clients_) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  // Listens on `host`, port 0; returns the port.
  int listenOn(int family, const char* host) {
    // Never blocks: a client that failed to start fails the test instead.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fds_.push_back(fd);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, host, &in->sin_addr);
      length = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host, &in6->sin6_addr);
      const int dual = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dual, sizeof dual);
      length = sizeof *in6;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, 8), 0);
    length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    listener_ = fd;
    return family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }

  // Runs the client as `uid` (its own group, no others).
  void startClient(uid_t uid, const std::string& host, int port, const char* mode) {
    const std::string user = std::to_string(uid);
    std::vector<std::string> args = {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--",
                                     "/usr/bin/python3", "-c",      kClient,           host,
                                     std::to_string(port), mode};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, "/usr/bin/setpriv", nullptr, nullptr, argv.data(), environ), 0);
    clients_.push_back(pid);
  }

  // The next connection, as the server sees its two ends.
  Connection accept() {
    pollfd ready{listener_, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 30000), 1) << "no client connected";
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    fds_.push_back(fd);
    accepted_ = fd;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    return {AddressOf(reinterpret_cast<sockaddr*>(&local), localLength),
            AddressOf(reinterpret_cast<sockaddr*>(&peer), peerLength)};
  }

  // Waits until the client has closed its end and ended.
  void waitClientGone() {
    pollfd readable{accepted_, POLLIN, 0};
    char byte;
    ASSERT_EQ(::poll(&readable, 1, 30000), 1);
    ASSERT_EQ(::recv(accepted_, &byte, 1, 0), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(clients_.back(), &status, 0), clients_.back());
    clients_.pop_back();
  }

  KernelSocketOwners owners_;
  std::vector<int> fds_;
  std::vector<pid_t> clients_;
  int listener_ = -1;
  int accepted_ = -1;
};

TEST_F(SocketOwnersTest, TheOwnerOfTheClientSocket) {
  const struct {
    const char* name;
    int family;
    const char* listen;
    const char* connect;
    uid_t uid;
    const char* mode;
  } cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", "127.0.0.1", kOtherUid, "wait"},
      {"root", AF_INET, "127.0.0.1", "127.0.0.1", 0, "wait"},
      {"IPv6", AF_INET6, "::1", "::1", kOtherUid, "wait"},
      {"IPv4 client of a dual-stack listener", AF_INET6, "::", "127.0.0.1", kOtherUid, "wait"},
      {"client that has shut its sending side", AF_INET, "127.0.0.1", "127.0.0.1", kOtherUid, "half"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = listenOn(c.family, c.listen);
    startClient(c.uid, c.connect, port, c.mode);
    const Connection connection = accept();
    const Result<uid_t> owner = owners_.PeerOwner(connection);
    ASSERT_TRUE(owner.err.ok()) << owner.err.message();
    EXPECT_EQ(owner.value, c.uid);
    ::close(accepted_);  // the client ends
    fds_.pop_back();
  }
}

// A closed socket lingers in the kernel's tables (here in FIN_WAIT2, as
// the server has not closed its end), where no program holds it. Some
// kernels report it as root's, others as its last owner's: it is unknown
// either way, so a client that closes before the look-up never passes for
// anyone.
TEST_F(SocketOwnersTest, AClosedClientSocketHasNoOwner) {
  const int port = listenOn(AF_INET, "127.0.0.1");
  startClient(kOtherUid, "127.0.0.1", port, "close");
  const Connection connection = accept();
  waitClientGone();
  const Result<uid_t> owner = owners_.PeerOwner(connection);
  EXPECT_TRUE(owner.err.IsNotFound()) << "reported uid " << owner.value << ": " << owner.err.message();
}

TEST_F(SocketOwnersTest, APairNobodyHoldsIsNotFound) {
  const int port = listenOn(AF_INET, "127.0.0.1");
  Connection connection;
  connection.local.family = connection.peer.family = AF_INET;
  connection.local.ip = connection.peer.ip = {127, 0, 0, 1};
  connection.local.port = static_cast<std::uint16_t>(port);
  connection.peer.port = 9;  // nothing connects from there
  const Result<uid_t> owner = owners_.PeerOwner(connection);
  EXPECT_TRUE(owner.err.IsNotFound()) << owner.err.message();

  // Nor is a connection of another kind.
  EXPECT_FALSE(owners_.PeerOwner(Connection{}).err.ok());
}

}  // namespace
}  // namespace quellor::peeraccess

namespace quellor::peeraccess {
namespace {

// The kernel's answer about the client socket 127.0.0.1:40000 of a
// connection to 127.0.0.1:3747, as `edit` leaves it.
template <typename Edit>
std::string answerAbout(Edit edit) {
  struct {
    nlmsghdr header;
    inet_diag_msg body;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.body.idiag_family = AF_INET;
  message.body.idiag_state = TCP_ESTABLISHED;
  message.body.id.idiag_sport = htons(40000);
  message.body.id.idiag_dport = htons(3747);
  message.body.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  message.body.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  message.body.idiag_uid = 1000;
  message.body.idiag_inode = 4242;
  edit(message.body);
  return std::string(reinterpret_cast<const char*>(&message), sizeof message);
}

// A socket the kernel can no longer name (no inode: closed, lingering) is
// unknown whatever uid the kernel gives it; so is any socket but the
// client's own end of this connection.
TEST(OwnerInAnswerTest, OnlyTheHeldClientSocketNamesAnOwner) {
  Connection connection;
  connection.local.family = connection.peer.family = AF_INET;
  connection.local.ip = connection.peer.ip = {127, 0, 0, 1};
  connection.local.port = 3747;
  connection.peer.port = 40000;
  const struct {
    const char* name;
    std::function<void(inet_diag_msg&)> edit;
    bool known;
  } cases[] = {
      {"held by uid 1000", [](inet_diag_msg&) {}, true},
      {"half closed by its program", [](inet_diag_msg& m) { m.idiag_state = TCP_FIN_WAIT2; }, true},
      {"no inode, reported as root's", [](inet_diag_msg& m) { m.idiag_inode = 0, m.idiag_uid = 0; }, false},
      {"no inode, reported as its last owner's", [](inet_diag_msg& m) { m.idiag_inode = 0; }, false},
      {"no inode, in FIN_WAIT2", [](inet_diag_msg& m) { m.idiag_inode = 0, m.idiag_state = TCP_FIN_WAIT2; }, false},
      {"the listener the kernel fell back to", [](inet_diag_msg& m) { m.id.idiag_sport = 0; }, false},
      {"another client's socket", [](inet_diag_msg& m) { m.id.idiag_src[0] = htonl(0x7f000002); }, false},
      {"still connecting", [](inet_diag_msg& m) { m.idiag_state = TCP_SYN_SENT; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<uid_t> owner = OwnerInAnswer(answerAbout(c.edit), connection);
    if (c.known) {
      EXPECT_TRUE(owner.err.ok()) << owner.err.message();
      EXPECT_EQ(owner.value, 1000u);
    } else {
      EXPECT_TRUE(owner.err.IsNotFound()) << "reported uid " << owner.value << ": " << owner.err.message();
    }
  }
  EXPECT_FALSE(OwnerInAnswer(answerAbout([](inet_diag_msg&) {}).substr(0, 20), connection).err.ok());
}

}  // namespace
}  // namespace quellor::peeraccess
