// An admitted session in the kernel, in network namespaces of the test's
// own: a LAN peer (a child process in a namespace of its own, joined by a
// veth pair) holds a TCP connection to a listener of the test's namespace,
// which stands for the host. Under lockdown's table, and under the kill
// switch's, that connection carries data both ways while a second one from
// the same peer is dropped; once it ends, the check on the loop takes its
// rule out of the table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "killswitch/netlink_firewall.h"
#include "process/runner.h"
#include "service/protection.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace quellor::service {
namespace {

hostnet::Prefix P(const char* text) { return hostnet::Prefix::Parse(text).value; }

constexpr const char* kHostAddress = "192.0.2.5";
constexpr const char* kPeerAddress = "192.0.2.9";
constexpr std::uint16_t kLoginPort = 2222;

sockaddr_in at(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// Whether `fd` has something to read within `ms`.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// The LAN peer: a child in a network namespace of its own that, told over
// a socket pair, opens a connection to the host's listener ('c'; the
// answer says whether it was made within a second), sends on it and waits
// for the echo ('e'), or closes it ('x').
class Peer {
 public:
  Peer() {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pair[0]);
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
      serve(pair[1]);
      ::_exit(0);
    }
    ::close(pair[1]);
    control_ = pair[0];
    // Ready once its namespace is its own.
    char ready = 0;
    EXPECT_EQ(::write(control_, "r", 1), 1);
    EXPECT_EQ(::read(control_, &ready, 1), 1);
  }
  ~Peer() {
    ::close(control_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }
  // True when the step worked.
  bool Ask(char step) {
    char answer = 0;
    return ::write(control_, &step, 1) == 1 && ::read(control_, &answer, 1) == 1 && answer == '1';
  }
  // Asks for a step and lets `host` act on its side before the answer.
  template <typename HostSide>
  bool Ask(char step, HostSide host) {
    if (::write(control_, &step, 1) != 1) return false;
    host();
    char answer = 0;
    return ::read(control_, &answer, 1) == 1 && answer == '1';
  }

 private:
  static void serve(int control) {
    int connection = -1;
    char step;
    while (::read(control, &step, 1) == 1) {
      bool ok = true;
      if (step == 'c') {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_in host = at(kHostAddress, kLoginPort);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&host), sizeof host);
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t length = sizeof err;
        ok = ::poll(&p, 1, 1000) > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) == 0 && err == 0;
        if (ok && connection < 0) {
          connection = fd;
        } else {
          ::close(fd);
        }
      } else if (step == 'e') {
        char back[4] = {};
        ok = connection >= 0 && ::send(connection, "ping", 4, MSG_NOSIGNAL) == 4 && readable(connection, 1000) &&
             ::recv(connection, back, sizeof back, 0) == 4 && std::memcmp(back, "pong", 4) == 0;
      } else if (step == 'x') {
        ok = connection >= 0 && ::close(connection) == 0;
        connection = -1;
      }
      const char answer = ok ? '1' : '0';
      if (::write(control, &answer, 1) != 1) return;
    }
  }

  pid_t pid_ = -1;
  int control_ = -1;
};

class AdmittedSessionTest : public ::testing::Test {
 protected:
  void run(std::vector<std::string> args) {
    const process::RunResult r = runner_.Run(args, {args[0], std::chrono::seconds(10)});
    ASSERT_TRUE(r.err.ok()) << r.err.message() << " " << r.stderrText;
  }
  std::string listed() {
    return runner_.Run({"nft", "list", "table", "inet", "quellor"}, {"nft", std::chrono::seconds(10)}).stdoutText;
  }

  process::ProcessRunner runner_;
};

TEST_F(AdmittedSessionTest, ALoginFromTheLanOutlivesTheBlockingRulesAndItsRuleGoesWithIt) {
  QUELLOR_ENTER_NETNS();
  Peer peer;
  const std::string peerNet = "--net=/proc/" + std::to_string(peer.Pid()) + "/ns/net";
  run({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
  run({"ip", "link", "set", "lan1", "netns", std::to_string(peer.Pid())});
  run({"ip", "addr", "add", std::string(kHostAddress) + "/24", "dev", "lan0"});
  run({"ip", "link", "set", "lan0", "up"});
  run({"nsenter", peerNet, "ip", "addr", "add", std::string(kPeerAddress) + "/24", "dev", "lan1"});
  run({"nsenter", peerNet, "ip", "link", "set", "lan1", "up"});

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in bound = at(kHostAddress, kLoginPort);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 8), 0);

  testsupport::TempDir dir("quellor-admitted");
  Result<std::unique_ptr<killswitch::NetlinkFirewall>> fw =
      killswitch::NetlinkFirewall::Open({.rulesPath = dir.path() + "/rules.nft"}, runner_);
  ASSERT_TRUE(fw.err.ok()) << fw.err.message();
  std::ostringstream log;
  LogSink sink(log);
  Protection protection(*fw.value, [] { return killswitch::Host{.lan = {P("192.0.2.0/24")}, .tunnelUsers = {0}}; },
                        sink);

  const killswitch::Passage passage{"198.51.100.4", killswitch::Transport::Udp, 1194, false, "quellor*"};
  const struct {
    const char* name;
    Wanted wanted;
  } rows[] = {
      {"lockdown", {.lockdown = true}},
      {"kill switch", {.killSwitch = true, .connection = passage}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The login, made while nothing blocks.
    ASSERT_TRUE(peer.Ask('c'));
    ASSERT_TRUE(readable(listener, 1000));
    const int login = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(login, 0);
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof local;
    ::getsockname(login, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof remote;
    ::getpeername(login, reinterpret_cast<sockaddr*>(&remote), &length);
    const killswitch::AdmittedSession session{P(kHostAddress), ntohs(local.sin_port), P(kPeerAddress),
                                              ntohs(remote.sin_port)};
    auto echo = [&] {
      char got[4] = {};
      if (readable(login, 1000) && ::recv(login, got, sizeof got, 0) == 4) ::send(login, "pong", 4, MSG_NOSIGNAL);
    };

    ASSERT_TRUE(protection.Admit(session).err.ok());
    ASSERT_TRUE(protection.Apply(row.wanted).ok());
    EXPECT_TRUE(peer.Ask('e', echo)) << "the login carries data both ways";
    EXPECT_FALSE(peer.Ask('c')) << "a second connection from the same peer is dropped";
    EXPECT_FALSE(readable(listener, 0));

    // The check while it lasts leaves it; after it ended, its rule goes.
    protection.ForgetEndedSessions();
    ASSERT_EQ(protection.Admitted().size(), 1u);
    const std::string rule = "ip saddr 192.0.2.9 tcp sport " + std::to_string(session.peerPort);
    EXPECT_NE(listed().find(rule), std::string::npos) << listed();
    ASSERT_TRUE(peer.Ask('x'));
    EXPECT_TRUE(readable(login, 1000)) << "the peer's end of the connection comes through";
    ::close(login);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!protection.Admitted().empty() && std::chrono::steady_clock::now() < deadline) {
      protection.ForgetEndedSessions();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(protection.Admitted().empty());
    EXPECT_EQ(listed().find(rule), std::string::npos) << listed();
    EXPECT_EQ(fw.value->Check(), killswitch::Firewall::Loaded::AsApplied);
    ASSERT_TRUE(protection.Lift().ok());
  }
  ::close(listener);
}

}  // namespace
}  // namespace quellor::service
