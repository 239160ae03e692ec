// The network watch, and all system events together, in a network
// namespace of the test's own (made by its main): links and default routes
// changed with ip become the events the supervisor acts on.
#include "sysevents/netwatch.h"
#include "sysevents/system_events.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <sstream>

#include "events.h"
#include "process/runner.h"

namespace quellor::sysevents {
namespace {

using namespace std::chrono_literals;

class NetWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(watch_.Open().ok());
    loop_.Add(&watch_);
    loop_.Start();
  }
  void TearDown() override { loop_.Stop(); }

  void ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    const process::RunResult out = runner_.Run(args, {.name = "ip", .limit = 10s});
    ASSERT_TRUE(out.err.ok()) << process::CommandLine(runner_, args) << ": " << out.stderrText;
  }
  // Makes a running link `name` with `address`/24: one end of a veth pair
  // (the kernel here loads no modules, so no dummy links), whose other end
  // is named like a tunnel so that its coming up changes nothing.
  void link(const std::string& name, const std::string& address) {
    const std::string peer = "peer" + name;
    ip({"link", "add", name, "type", "veth", "peer", "name", peer});
    ip({"link", "set", peer, "up"});
    ip({"link", "set", name, "up"});
    ip({"address", "add", address + "/24", "dev", name});
  }
  // A tunnel device as OpenVPN's, without OpenVPN.
  void tunnel(const std::string& name) { ip({"tuntap", "add", "dev", name, "mode", "tun"}); }
  // The events told once `count` have come, in order.
  std::vector<std::string> told(std::size_t count) { return events_.Take(count); }

  process::ProcessRunner runner_;
  Events events_;
  NetWatch watch_{events_.sink(), {"tun*", "ppp*", "peer*"}};
  eventloop::EventLoop loop_;
};

TEST_F(NetWatchTest, DefaultRoutesOutsideTheTunnelAreTheNetwork) {
  EXPECT_FALSE(watch_.Usable());

  // A link that comes up is no network yet: without a default route.
  link("eth7", "198.18.7.2");
  ip({"route", "add", "default", "via", "198.18.7.1", "dev", "eth7"});
  EXPECT_EQ(told(1), std::vector<std::string>{"network back"});
  EXPECT_TRUE(watch_.Usable());

  // The tunnel's own default route is no change of the network.
  link("tun3", "10.8.0.2");
  ip({"route", "add", "default", "via", "10.8.0.1", "dev", "tun3", "metric", "50"});
  link("eth8", "198.18.8.2");
  EXPECT_EQ(told(1), std::vector<std::string>{"network changed"});  // eth8 came up
  ip({"route", "add", "default", "via", "198.18.8.1", "dev", "eth8", "metric", "200"});
  EXPECT_EQ(told(1), std::vector<std::string>{"network changed"});

  // One default route goes, another stays: a change.
  ip({"route", "del", "default", "via", "198.18.7.1", "dev", "eth7"});
  EXPECT_EQ(told(1), std::vector<std::string>{"network changed"});
  // A link taken down takes its routes along, unannounced by the kernel.
  ip({"link", "set", "eth8", "down"});
  EXPECT_EQ(told(1), std::vector<std::string>{"network gone"});
  EXPECT_FALSE(watch_.Usable());

  // IPv6 counts as much as IPv4.
  ip({"-6", "route", "add", "default", "via", "fe80::1", "dev", "eth7"});
  EXPECT_EQ(told(1), std::vector<std::string>{"network back"});
}

TEST_F(NetWatchTest, TheTunnelDeviceGoingAwayIsADrop) {
  link("eth7", "198.18.7.2");
  ip({"route", "add", "default", "via", "198.18.7.1", "dev", "eth7"});
  EXPECT_EQ(told(1), std::vector<std::string>{"network back"});
  tunnel("tun0");
  tunnel("tun1");
  auto watch = [&](const std::string& device, const std::string& instance) {
    std::promise<void> watching;
    loop_.Post([&] {
      watch_.WatchTunnel(device, instance);
      watching.set_value();
    });
    watching.get_future().wait();
  };
  watch("tun0", "/ac/1");

  // Another tunnel's device is none of its business; the drop names the
  // connection the device carried.
  ip({"link", "del", "tun1"});
  ip({"link", "del", "tun0"});
  EXPECT_EQ(told(1), std::vector<std::string>{"dropped: the tunnel device tun0 went away [/ac/1]"});

  // Ours is the device that was there when the watch began: one made
  // anew under its name does not hide that it went.
  tunnel("tun0");
  watch("tun0", "/ac/2");
  ip({"link", "del", "tun0"});
  tunnel("tun0");
  EXPECT_EQ(told(1), std::vector<std::string>{"dropped: the tunnel device tun0 went away [/ac/2]"});
  ip({"link", "del", "tun0"});

  // Told once: a later device of that name is not watched.
  tunnel("tun0");
  ip({"link", "del", "tun0"});
  ip({"link", "set", "eth7", "down"});
  EXPECT_EQ(told(1), std::vector<std::string>{"network gone"});
}

// The device a bring-up made is the newest running one of the tunnel's
// names, not another VPN's that was there before.
TEST_F(NetWatchTest, TheRunningTunnelIsTheNewest) {
  link("eth7", "198.18.7.2");  // and peereth7, named like a tunnel
  link("eth9", "198.18.9.2");
  std::promise<std::string> found;
  loop_.Post([&] { found.set_value(watch_.RunningTunnel()); });
  EXPECT_EQ(found.get_future().get(), "peereth9");
}

// The probe's socket on a device of this namespace: the echo goes out
// through it and its answer comes back on the socket; the gateway of an
// address is the first host of its network.
TEST(IcmpEchoTest, AnEchoThroughTheDeviceIsAnswered) {
  process::ProcessRunner runner;
  auto ip = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(runner.Run(argv, {.name = "ip", .limit = 10s}).err.ok());
  };
  ip({"link", "set", "lo", "up"});
  ip({"tuntap", "add", "dev", "tun7", "mode", "tun"});
  ip({"address", "add", "10.77.0.2/24", "dev", "tun7"});
  ip({"tuntap", "add", "dev", "tun8", "mode", "tun"});
  ip({"address", "add", "10.78.0.2", "peer", "10.78.0.1", "dev", "tun8"});
  EXPECT_EQ(TunnelGateway("tun7"), "10.77.0.1");
  EXPECT_EQ(TunnelGateway("tun8"), "10.78.0.1");
  EXPECT_EQ(TunnelGateway("nonexistent0"), "");

  IcmpEcho echo;
  ASSERT_TRUE(echo.Open("lo").ok());
  ASSERT_TRUE(echo.Send("127.0.0.1", 7).ok());
  pollfd ready{echo.Fd(), POLLIN, 0};
  std::vector<std::uint16_t> answers;
  for (int i = 0; i < 20 && answers.empty(); ++i) {
    ::poll(&ready, 1, 100);
    answers = echo.Answers();
  }
  EXPECT_EQ(answers, std::vector<std::uint16_t>{7});
  EXPECT_FALSE(echo.Send("not an address", 8).ok());
  echo.Close();
  EXPECT_EQ(echo.Fd(), -1);
  ip({"link", "del", "tun7"});
  ip({"link", "del", "tun8"});
}

TEST(SystemEventsTest, TellsANetworkMissingAtStartAndWatchesTheTunnelItFollows) {
  Events events;
  std::ostringstream logged;
  LogSink log(logged);
  eventloop::EventLoop loop;
  loop.Start();
  SystemEvents system(loop, events.sink(), log,
                      {.busAddress = "unix:path=/nonexistent/quellor-bus",
                       .tunnelPatterns = {"tun*"},
                       .stall = {.interval = 10ms, .allowance = 30ms},
                       // Sending, with nothing coming back.
                       .counter = [sent = std::uint64_t{5}](const std::string&) mutable {
                         return Result<Traffic>{{5, sent++}, {}};
                       }});
  system.Start();
  EXPECT_EQ(events.Take(1), std::vector<std::string>{"network gone"});
  EXPECT_NE(logged.str().find("trying again"), std::string::npos) << logged.str();

  process::ProcessRunner runner;
  ASSERT_TRUE(runner.Run({"ip", "tuntap", "add", "dev", "tun0", "mode", "tun"}, {.name = "ip", .limit = 10s})
                  .err.ok());
  supervisor::Status up;
  up.tunnel = {"/ac/1", "tun0"};
  system.Follow(up);
  EXPECT_EQ(events.Take(1), std::vector<std::string>{"stalled"});
  ASSERT_TRUE(runner.Run({"ip", "link", "del", "tun0"}, {.name = "ip", .limit = 10s}).err.ok());
  EXPECT_EQ(events.Take(1), std::vector<std::string>{"dropped: the tunnel device tun0 went away [/ac/1]"});
  system.Follow(supervisor::Status{});
  system.Stop();
}

}  // namespace
}  // namespace quellor::sysevents

// Each test runs as a process of its own: in a network namespace of its own.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests) && ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNET): %s: these tests need root\n", std::strerror(errno));
    return 1;
  }
  return RUN_ALL_TESTS();
}
