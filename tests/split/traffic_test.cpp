// The whole way around the tunnel in the kernel, in a network namespace of
// the test's own with a physical link and a tunnel link (both without ARP,
// so that every packet sent is counted at once) and a cgroup the test makes
// and removes: with the kill switch's table and the exclusions loaded over
// netlink and the routing rule in place, a program in the cgroup leaves
// over the physical link, also where the kill switch drops everyone else's
// packets, its child too; put back, its next socket's packets take the
// tunnel; a subnet outside the tunnel is reached over the physical link by
// everyone. Under lockdown's table the same holds without the tunnel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/file.h"
#include "killswitch/netlink_firewall.h"
#include "killswitch/ruleset.h"
#include "split/cgroups.h"
#include "split/routing.h"
#include "support/netns.h"
#include "process/runner.h"

namespace quellor::split {
namespace {

hostnet::Prefix P(const char* text) { return hostnet::Prefix::Parse(text).value; }

// A child that, for every address it reads from its pipe, sends one UDP
// datagram there from a new socket (or, for "fork", from a child of its
// own) and writes back the errno of the send (0: sent).
class Sender {
 public:
  Sender() {
    int down[2], up[2];
    EXPECT_EQ(::pipe(down), 0);
    EXPECT_EQ(::pipe(up), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      serve(down[0], up[1]);
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~Sender() {
    ::close(to_);
    ::close(from_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }
  // errno of the send to `address`; `byChild`: from a process it starts now.
  int Send(const char* address, bool byChild = false) {
    char line[64] = {};
    std::snprintf(line, sizeof line, "%c%s", byChild ? 'c' : 's', address);
    EXPECT_EQ(::write(to_, line, sizeof line), static_cast<ssize_t>(sizeof line));
    int err = -1;
    EXPECT_EQ(::read(from_, &err, sizeof err), static_cast<ssize_t>(sizeof err));
    return err;
  }

 private:
  static int sendOnce(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    const int err = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1 ? 0 : errno;
    ::close(fd);
    return err;
  }
  static void serve(int in, int out) {
    char line[64];
    while (::read(in, line, sizeof line) == static_cast<ssize_t>(sizeof line)) {
      int err = 0;
      if (line[0] == 'c') {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(sendOnce(line + 1));
        int status = 0;
        ::waitpid(child, &status, 0);
        err = WEXITSTATUS(status);
      } else {
        err = sendOnce(line + 1);
      }
      if (::write(out, &err, sizeof err) != static_cast<ssize_t>(sizeof err)) return;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

class TrafficTest : public ::testing::Test {
 protected:
  void ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    const process::RunResult run = runner_.Run(args, {"ip", std::chrono::seconds(10)});
    ASSERT_TRUE(run.err.ok()) << run.err.message() << " " << run.stderrText;
  }
  // The packets `device` sent, as this namespace's kernel counts them.
  long sent(const std::string& device) {
    const process::RunResult run =
        runner_.Run({"ip", "-s", "-j", "link", "show", "dev", device}, {"ip", std::chrono::seconds(5)});
    const std::size_t tx = run.stdoutText.find("\"tx\":{");
    const std::size_t packets = run.stdoutText.find("\"packets\":", tx);
    if (tx == std::string::npos || packets == std::string::npos) return -1;
    return std::atol(run.stdoutText.c_str() + packets + 10);
  }

  process::ProcessRunner runner_;
};

TEST_F(TrafficTest, ExcludedProgramsLeaveOverThePhysicalLinkAndNothingElseDoes) {
  QUELLOR_ENTER_NETNS();
  for (const char* dev : {"phys", "quellor"}) {
    const std::string d = dev;
    ip({"link", "add", d + "0", "type", "veth", "peer", "name", d + "1"});
    ip({"link", "set", d + "0", "arp", "off"});
    ip({"link", "set", d + "0", "up"});
    ip({"link", "set", d + "1", "up"});
  }
  ip({"addr", "add", "192.0.2.5/24", "dev", "phys0"});
  ip({"route", "add", "default", "via", "192.0.2.1"});
  ip({"addr", "add", "10.8.0.2/24", "dev", "quellor0"});
  ip({"route", "add", "0.0.0.0/1", "dev", "quellor0"});
  ip({"route", "add", "128.0.0.0/1", "dev", "quellor0"});

  const std::optional<Cgroup2Mount> mount = ReachableCgroup2();
  if (!mount) GTEST_SKIP() << "no cgroup v2 hierarchy";
  OwnPlacement placement(*mount, "quellor-test-traffic-" + std::to_string(::getpid()));
  const Result<killswitch::CgroupRef> cgroup = placement.Prepare();
  if (!cgroup.err.ok()) GTEST_SKIP() << "cannot make a cgroup here: " << cgroup.err.message();

  char tmpl[] = "/tmp/quellor-traffic-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  {
    Result<std::unique_ptr<killswitch::NetlinkFirewall>> fw =
        killswitch::NetlinkFirewall::Open({.rulesPath = dir + "/rules.nft"}, runner_);
    ASSERT_TRUE(fw.err.ok()) << fw.err.message();
    Result<Routing> routing = Routing::Open();
    ASSERT_TRUE(routing.err.ok());
    const killswitch::Passage passage{"198.51.100.4", killswitch::Transport::Udp, 1194, false, "quellor*"};
    const Result<killswitch::Table> rules = killswitch::WithExclusions(
        killswitch::Ruleset({.block = true}, passage, {.tunnelUsers = {0}}).value,
        {.cgroup = cgroup.value, .subnets = {P("203.0.113.128/25")}, .tunnelUp = true});
    ASSERT_TRUE(rules.err.ok());
    ASSERT_TRUE(fw.value->Apply(rules.value, killswitch::Firewall::AtBoot::Skip).ok());
    ASSERT_TRUE(routing.value.Install(killswitch::kSplitMark, [](const std::string& d) {
      return d.rfind("quellor", 0) == 0;
    }).ok());

    Sender excluded, other;
    const Result<std::string> home = CgroupOf(excluded.Pid());
    ASSERT_TRUE(placement.Place(excluded.Pid()).ok());

    struct Case {
      const char* name;
      Sender& sender;
      const char* to;
      bool byChild;
      int err;             // of the send
      const char* device;  // where it left; nullptr: nowhere
    };
    const Case cases[] = {
        {"excluded, outside address", excluded, "198.18.0.9", false, 0, "phys0"},
        {"excluded program's child", excluded, "198.18.0.9", true, 0, "phys0"},
        {"excluded, on the physical link's subnet", excluded, "192.0.2.77", false, 0, "phys0"},
        {"other, outside address: the tunnel", other, "198.18.0.9", false, 0, "quellor0"},
        {"other, on the physical link's subnet: dropped", other, "192.0.2.77", false, EPERM, nullptr},
        {"other, to the excluded subnet", other, "203.0.113.200", false, 0, "phys0"},
        {"other, beside the excluded subnet: the tunnel", other, "203.0.113.7", false, 0, "quellor0"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const long phys = sent("phys0"), tunnel = sent("quellor0");
      EXPECT_EQ(c.sender.Send(c.to, c.byChild), c.err);
      EXPECT_EQ(sent("phys0") - phys, c.device && std::string(c.device) == "phys0" ? 1 : 0);
      EXPECT_EQ(sent("quellor0") - tunnel, c.device && std::string(c.device) == "quellor0" ? 1 : 0);
    }

    // Back in the tunnel: its next socket's packets take it.
    ASSERT_TRUE(placement.Return(excluded.Pid(), home.value).ok());
    const long tunnel = sent("quellor0");
    EXPECT_EQ(excluded.Send("198.18.0.9"), 0);
    EXPECT_EQ(sent("quellor0") - tunnel, 1);
    EXPECT_EQ(excluded.Send("192.0.2.77"), EPERM);
    ASSERT_TRUE(routing.value.Remove(killswitch::kSplitMark).ok());

    // Lockdown: no tunnel and no routing rule, the host's routes serve;
    // what is excluded leaves as under the kill switch, nothing else does.
    ip({"route", "del", "0.0.0.0/1", "dev", "quellor0"});
    ip({"route", "del", "128.0.0.0/1", "dev", "quellor0"});
    const Result<killswitch::Table> locked = killswitch::WithExclusions(
        killswitch::LockdownRuleset({}, {.tunnelUsers = {0}}).value,
        {.cgroup = cgroup.value, .subnets = {P("203.0.113.128/25")}});
    ASSERT_TRUE(locked.err.ok());
    ASSERT_TRUE(fw.value->Apply(locked.value, killswitch::Firewall::AtBoot::Skip).ok());
    ASSERT_TRUE(placement.Place(excluded.Pid()).ok());
    const struct {
      const char* name;
      Sender& sender;
      const char* to;
      bool byChild;
      int err;
    } locks[] = {
        {"lockdown: excluded, outside address", excluded, "198.18.0.9", false, 0},
        {"lockdown: excluded program's child", excluded, "198.18.0.9", true, 0},
        {"lockdown: other, outside address", other, "198.18.0.9", false, EPERM},
        {"lockdown: other, to the excluded subnet", other, "203.0.113.200", false, 0},
    };
    for (const auto& c : locks) {
      SCOPED_TRACE(c.name);
      const long phys = sent("phys0");
      EXPECT_EQ(c.sender.Send(c.to, c.byChild), c.err);
      EXPECT_EQ(sent("phys0") - phys, c.err == 0 ? 1 : 0);
    }
    ASSERT_TRUE(placement.Return(excluded.Pid(), home.value).ok());

    ASSERT_TRUE(fw.value->Remove().ok());
  }
  EXPECT_TRUE(placement.Remove().ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quellor::split
