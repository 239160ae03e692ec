// The routing rule and table of the way around the tunnel, in a network
// namespace of the test's own with a physical link and a tunnel link.
#include "split/routing.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/file.h"
#include "support/netns.h"
#include "process/runner.h"

namespace quellor::split {
namespace {

constexpr std::uint32_t kMark = 0x51534c54;

class RoutingTest : public ::testing::Test {
 protected:
  std::string ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    const process::RunResult run = runner_.Run(args, {"ip", std::chrono::seconds(10)});
    EXPECT_TRUE(run.err.ok()) << run.err.message() << " " << run.stderrText;
    return run.stdoutText;
  }
  void hostLinks() {
    ip({"link", "add", "phys0", "type", "veth", "peer", "name", "phys1"});
    ip({"link", "set", "phys0", "up"});
    ip({"link", "set", "phys1", "up"});
    ip({"addr", "add", "192.0.2.5/24", "dev", "phys0"});
    ip({"-6", "addr", "add", "2001:db8:5::5/64", "dev", "phys0", "nodad"});
    ip({"route", "add", "default", "via", "192.0.2.1"});
    ip({"-6", "route", "add", "default", "via", "2001:db8:5::1"});
    ip({"link", "add", "quellor0", "type", "veth", "peer", "name", "quellor1"});
    ip({"link", "set", "quellor0", "up"});
    ip({"link", "set", "quellor1", "up"});
    ip({"addr", "add", "10.8.0.2/24", "dev", "quellor0"});
    ip({"route", "add", "0.0.0.0/1", "dev", "quellor0"});
    ip({"route", "add", "128.0.0.0/1", "dev", "quellor0"});
  }
  static bool tunnel(const std::string& device) { return device.rfind("quellor", 0) == 0; }

  process::ProcessRunner runner_;
};

TEST_F(RoutingTest, MarkedPacketsTakeTheHostsRoutesAndNothingIsLeftAfterwards) {
  QUELLOR_ENTER_NETNS();
  hostLinks();
  Result<Routing> routing = Routing::Open();
  ASSERT_TRUE(routing.err.ok()) << routing.err.message();
  // Twice: the second time changes nothing.
  for (int i = 0; i < 2; ++i) {
    const Error installed = routing.value.Install(kMark, tunnel);
    ASSERT_TRUE(installed.ok()) << installed.message();
  }
  const std::string table = ip({"route", "show", "table", "20819"});
  EXPECT_NE(table.find("default via 192.0.2.1 dev phys0"), std::string::npos) << table;
  EXPECT_NE(table.find("192.0.2.0/24 dev phys0 proto kernel scope link src 192.0.2.5"), std::string::npos) << table;
  EXPECT_EQ(table.find("quellor0"), std::string::npos) << table;
  EXPECT_NE(ip({"-6", "route", "show", "table", "20819"}).find("default via 2001:db8:5::1 dev phys0"),
            std::string::npos);
  for (const char* family : {"-4", "-6"}) {
    const std::string rules = ip({family, "rule", "show"});
    EXPECT_NE(rules.find("5370:\tfrom all fwmark 0x51534c54 lookup 20819"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("5370:"), rules.rfind("5370:")) << rules;
  }
  EXPECT_NE(ip({"route", "get", "198.51.100.9", "mark", "0x51534c54"}).find("dev phys0"), std::string::npos);
  EXPECT_NE(ip({"route", "get", "198.51.100.9"}).find("dev quellor0"), std::string::npos);
  // Under a strict reverse-path check an answer from an address the tunnel
  // routes comes in over the physical link only when marked.
  EXPECT_EQ(file::ReadWhole(kSourceByMarkPath).value, "1\n");
  for (const char* conf : {"all", "phys0"}) {
    std::ofstream(std::string("/proc/sys/net/ipv4/conf/") + conf + "/rp_filter") << "1\n";
  }
  for (const bool marked : {false, true}) {
    std::vector<std::string> args = {"ip", "route", "get", "192.0.2.5", "from", "198.51.100.9", "iif", "phys0"};
    if (marked) args.insert(args.end(), {"mark", "0x51534c54"});
    EXPECT_EQ(runner_.Run(args, {"ip", std::chrono::seconds(10)}).err.ok(), marked) << "marked " << marked;
  }

  ASSERT_TRUE(routing.value.Remove(kMark).ok());
  ASSERT_TRUE(routing.value.Remove(kMark).ok());
  EXPECT_EQ(ip({"route", "show", "table", "20819"}), "");
  EXPECT_EQ(ip({"-6", "route", "show", "table", "20819"}), "");
  EXPECT_EQ(file::ReadWhole(kSourceByMarkPath).value, "0\n");
  for (const char* family : {"-4", "-6"}) EXPECT_EQ(ip({family, "rule", "show"}).find("5370:"), std::string::npos);
}

}  // namespace
}  // namespace quellor::split
