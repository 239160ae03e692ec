// The LAN read from a kernel set up by the test in a network namespace of
// its own: which routes count as attached subnets, and the watch that sees
// a change at once.
#include "hostnet/lan.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "support/netns.h"
#include "process/runner.h"

namespace quellor::hostnet {
namespace {

void ip(std::vector<std::string> args) {
  process::ProcessRunner runner;
  args.insert(args.begin(), "ip");
  const process::RunResult run = runner.Run(args, {"ip", std::chrono::seconds(10)});
  ASSERT_TRUE(run.err.ok()) << process::CommandLine(runner, args) << ": " << run.err.message() << "\n"
                              << run.stderrText;
}

std::vector<std::string> attached() {
  const Result<std::vector<Prefix>> subnets = AttachedSubnets();
  EXPECT_TRUE(subnets.err.ok()) << subnets.err.message();
  std::vector<std::string> texts;
  for (const Prefix& p : subnets.value) texts.push_back(p.Text());
  return texts;
}

TEST(LanTest, OnLinkRoutesOfPhysicalLinksAreTheLan) {
  QUELLOR_ENTER_NETNS();
  ip({"link", "set", "lo", "up"});
  ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
  ip({"link", "set", "lan0", "addrgenmode", "none"});  // no link-local address, which comes late
  ip({"link", "set", "lan0", "up"});
  ip({"link", "set", "lan1", "up"});
  // Numbered outside the private ranges: still the LAN.
  ip({"address", "add", "203.0.113.5/24", "dev", "lan0"});
  ip({"address", "add", "2001:db8:1::5/64", "dev", "lan0", "nodad"});
  ip({"route", "add", "198.51.100.0/25", "dev", "lan0"});
  // The widest on-link prefixes still taken as a LAN, and one bit wider.
  ip({"route", "add", "100.0.0.0/8", "dev", "lan0"});
  ip({"route", "add", "2001:db9::/32", "dev", "lan0"});
  ip({"route", "add", "64.0.0.0/7", "dev", "lan0"});
  ip({"route", "add", "2400::/31", "dev", "lan0"});
  // Reached through a gateway, too wide, or in another table: not the LAN.
  ip({"route", "add", "192.0.2.0/24", "via", "203.0.113.1"});
  ip({"route", "add", "default", "via", "203.0.113.1"});
  ip({"route", "add", "0.0.0.0/1", "dev", "lan0"});
  ip({"route", "add", "2000::/3", "dev", "lan0"});
  ip({"route", "add", "100.64.0.0/10", "dev", "lan0", "table", "100"});
  // A tunnel is never the LAN, whatever its routes.
  ip({"tuntap", "add", "dev", "quellor0", "mode", "tun"});
  ip({"link", "set", "quellor0", "up"});
  ip({"address", "add", "10.8.0.2/24", "dev", "quellor0"});
  ip({"route", "add", "172.20.0.0/16", "dev", "quellor0"});

  // fe80::/64 comes with the first IPv6 address on the link.
  EXPECT_EQ(attached(), (std::vector<std::string>{"100.0.0.0/8", "198.51.100.0/25", "203.0.113.0/24",
                                                   "2001:db8:1::/64", "2001:db9::/32", "fe80::/64"}));
}

TEST(LanTest, TheWatchSeesARouteComeAndGo) {
  QUELLOR_ENTER_NETNS();
  ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
  ip({"link", "set", "lan0", "addrgenmode", "none"});
  ip({"link", "set", "lan0", "up"});
  Result<LanWatch> watch = LanWatch::Open();
  ASSERT_TRUE(watch.err.ok()) << watch.err.message();
  Result<bool> changed = watch.value.Changed();
  EXPECT_TRUE(changed.err.ok());
  EXPECT_FALSE(changed.value) << "a change reported before any";

  auto noticed = [&] {
    pollfd fd = {watch.value.Fd(), POLLIN, 0};
    if (::poll(&fd, 1, 1000) != 1) return false;
    const Result<bool> now = watch.value.Changed();
    return now.err.ok() && now.value;
  };
  ip({"address", "add", "198.51.100.5/24", "dev", "lan0"});
  EXPECT_TRUE(noticed());
  EXPECT_EQ(attached(), std::vector<std::string>{"198.51.100.0/24"});
  ip({"link", "set", "lan0", "down"});
  EXPECT_TRUE(noticed());
  EXPECT_FALSE(watch.value.Changed().value) << "the same change reported twice";
}

}  // namespace
}  // namespace quellor::hostnet
