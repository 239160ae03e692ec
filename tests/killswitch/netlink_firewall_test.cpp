// The table written over netlink, against the kernel in a network
// namespace of the test's own: every ruleset loads and reads back as data;
// the table is the service's own, so a flush leaves it and another
// process can neither delete nor change it; it outlives the service as an
// orphan that the next start adopts; without persist the backstop holds
// through a crash and the owned table through a flush; the early boot
// unit's table is taken over; removal leaves nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "killswitch/netlink_firewall.h"
#include "killswitch/nft_text.h"
#include "killswitch/ruleset.h"
#include "support/netns.h"

namespace quellor::killswitch {
namespace {

hostnet::Prefix P(const char* text) { return hostnet::Prefix::Parse(text).value; }

class NetlinkFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quellor-nlfw-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  bool nft(std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    return runner_.Run(args, {"nft", std::chrono::seconds(10)}).err.ok();
  }
  std::string nftList(const std::string& table) {
    return runner_.Run({"nft", "list", "table", "inet", table}, {"nft", std::chrono::seconds(10)}).stdoutText;
  }

  std::unique_ptr<NetlinkFirewall> open(bool persist = true) {
    Result<std::unique_ptr<NetlinkFirewall>> fw =
        NetlinkFirewall::Open({.rulesPath = dir_ + "/rules.nft", .allowPersist = persist}, runner_);
    EXPECT_TRUE(fw.err.ok()) << fw.err.message();
    return std::move(fw.value);
  }

  static Table killSwitch() {
    const Result<Table> rules = Ruleset({.block = true, .lan = LanAccess::Allow},
                                        {"198.51.100.4", Transport::Udp, 1194, false, "quellor*"},
                                        {.lan = {P("203.0.113.0/24"), P("2001:db8:1::/64")}, .tunnelUsers = {0, 104}});
    EXPECT_TRUE(rules.err.ok());
    return rules.value;
  }

  std::string dir_;
  process::ProcessRunner runner_;
};

TEST_F(NetlinkFirewallTest, EveryRulesetLoadsAndReadsBackAsData) {
  QUELLOR_ENTER_NETNS();
  auto fw = open();
  ASSERT_TRUE(fw);
  const Host host{.lan = {P("203.0.113.0/24"), P("10.1.0.0/16"), P("2001:db8:1::/64")},
                  .dhcpServers = {P("203.0.113.1"), P("10.1.0.1")},
                  .tunnelUsers = {0, 104},
                  .sessions = {{P("10.1.0.5"), 22, P("10.1.0.20"), 50122},
                               {P("2001:db8:1::5"), 22, P("2001:db8:1::20"), 50200}}};
  // Name servers of the user's choice: through the tunnel by family, and
  // one on the LAN.
  const std::vector<hostnet::Prefix> chosenDns = {P("9.9.9.9"), P("2620:fe::fe"), P("10.1.0.53")};
  for (bool block : {true, false}) {
    for (LanAccess lan : {LanAccess::Block, LanAccess::Allow}) {
      for (const auto& [passage, dns] :
           {std::pair{Passage{"198.51.100.4", Transport::Udp, 1194, false, "quellor*"}, std::vector<hostnet::Prefix>{}},
            std::pair{Passage{"2001:db8::7", Transport::Tcp, 1723, true, "ppp*"}, std::vector<hostnet::Prefix>{}},
            std::pair{Passage{"198.51.100.4", Transport::Udp, 1194, false, "quellor*"}, chosenDns}}) {
        SCOPED_TRACE(::testing::Message() << "block " << block << ", LAN " << (lan == LanAccess::Allow)
                                          << ", server " << passage.serverAddress << ", name servers " << dns.size());
        const Result<Table> rules = Ruleset({block, lan, dns}, passage, host);
        ASSERT_TRUE(rules.err.ok()) << rules.err.message();
        const Error loaded = fw->Apply(rules.value, Firewall::AtBoot::Load);
        ASSERT_TRUE(loaded.ok()) << loaded.message();
        EXPECT_EQ(fw->Check(), Firewall::Loaded::AsApplied);
        EXPECT_TRUE(fw->Matches());
        EXPECT_TRUE(fw->Holds().owned);
      }
    }
  }
  Host withApi = host;
  withApi.accountApi = {P("192.0.2.10"), P("192.0.2.11"), P("2001:db8::10")};
  withApi.accountApiPort = 443;
  for (LanAccess lan : {LanAccess::Block, LanAccess::Allow}) {
    SCOPED_TRACE(::testing::Message() << "lockdown, LAN " << (lan == LanAccess::Allow));
    const Result<Table> rules = LockdownRuleset({.lan = lan}, withApi);
    ASSERT_TRUE(rules.err.ok()) << rules.err.message();
    const Error loaded = fw->Apply(rules.value, Firewall::AtBoot::Load);
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    EXPECT_EQ(fw->Check(), Firewall::Loaded::AsApplied);
  }
  // The saved rules are nft's text of the last table, for the early boot.
  std::ifstream saved(dir_ + "/rules.nft");
  EXPECT_TRUE(saved.good());
}

// Split tunnelling's route and nat chains, the socket cgroup match and
// the marks, on either ruleset: loaded, and read back as what was sent.
TEST_F(NetlinkFirewallTest, ExclusionsLoadAndReadBackAsData) {
  QUELLOR_ENTER_NETNS();
  auto fw = open();
  ASSERT_TRUE(fw);
  const Exclusions ex{.cgroup = CgroupRef{2, 123456, "unified/quellor-exclude/quellor-1"},
                      .subnets = {P("192.0.2.0/24"), P("2001:db8:9::/48")},
                      .tunnelUp = true};
  for (bool block : {true, false}) {
    SCOPED_TRACE(block ? "kill switch" : "leak guard");
    const Result<Table> rules = Ruleset({.block = block}, {"198.51.100.4", Transport::Udp, 1194, false, "quellor*"},
                                        {.tunnelUsers = {0}});
    ASSERT_TRUE(rules.err.ok());
    const Result<Table> split = WithExclusions(rules.value, ex);
    ASSERT_TRUE(split.err.ok()) << split.err.message();
    const Error loaded = fw->Apply(split.value, Firewall::AtBoot::Skip);
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    EXPECT_EQ(fw->Check(), Firewall::Loaded::AsApplied);
    const std::string listed = nftList("quellor");
    EXPECT_NE(listed.find("type route hook output priority mangle"), std::string::npos) << listed;
    EXPECT_NE(listed.find("meta mark 0x51534c54 masquerade"), std::string::npos) << listed;
    EXPECT_NE(listed.find("socket cgroupv2 level 2"), std::string::npos) << listed;
  }
  ASSERT_TRUE(fw->Remove().ok());
}

TEST_F(NetlinkFirewallTest, AFlushLeavesItAndNoOtherProcessCanDeleteOrChangeIt) {
  QUELLOR_ENTER_NETNS();
  auto fw = open();
  ASSERT_TRUE(fw);
  ASSERT_TRUE(fw->Apply(killSwitch(), Firewall::AtBoot::Load).ok());
  // nft reads the rules back as the statements they stand for.
  const std::string listed = nftList("quellor");
  for (const char* statement : {"flags owner", "oifname \"lo\" accept", "oifname \"quellor*\" accept",
                                "ip daddr 198.51.100.4 udp dport 1194 meta skuid 0 accept",
                                "iifname \"quellor*\" ct direction reply accept", "ip6 saddr @lan6 accept",
                                "udp dport 53 drop", "tcp dport 53 drop", "policy drop",
                                "meta mark 0x4c415459 ct mark set 0x4c415459 accept",
                                "ct mark 0x4c415459 ct state established,related accept"}) {
    EXPECT_NE(listed.find(statement), std::string::npos) << statement << " in\n" << listed;
  }

  EXPECT_TRUE(nft({"flush", "ruleset"}));
  EXPECT_EQ(fw->Check(), Firewall::Loaded::AsApplied);
  EXPECT_FALSE(nft({"delete", "table", "inet", "quellor"}));
  EXPECT_FALSE(nft({"insert", "rule", "inet", "quellor", "output", "accept"}));
  EXPECT_FALSE(nft({"flush", "table", "inet", "quellor"}));
  EXPECT_EQ(fw->Check(), Firewall::Loaded::AsApplied);

  ASSERT_TRUE(fw->Remove().ok());
  EXPECT_FALSE(fw->InPlace());
  EXPECT_FALSE(fw->LeftBehind());
  EXPECT_EQ(nftList("quellor"), "");
}

TEST_F(NetlinkFirewallTest, TheTableOutlivesTheServiceAndTheNextStartAdoptsIt) {
  QUELLOR_ENTER_NETNS();
  auto first = open();
  ASSERT_TRUE(first);
  if (!first->Holds().persistent) {
    ASSERT_TRUE(first->Apply(killSwitch(), Firewall::AtBoot::Load).ok());
    if (!first->Holds().persistent) GTEST_SKIP() << "this kernel keeps no table past its owner";
  }
  ASSERT_TRUE(first->Apply(killSwitch(), Firewall::AtBoot::Load).ok());
  const std::string before = nftList("quellor");
  first.reset();  // the service ends: its socket closes
  const std::string orphan = nftList("quellor");
  ASSERT_NE(orphan, "") << "the table went with its owner";
  EXPECT_EQ(orphan.find("owner"), std::string::npos) << orphan;

  auto next = open();
  ASSERT_TRUE(next);
  const Result<bool> restored = next->Restore();
  ASSERT_TRUE(restored.err.ok()) << restored.err.message();
  EXPECT_TRUE(restored.value);
  EXPECT_TRUE(next->Holds().owned);
  EXPECT_EQ(next->Check(), Firewall::Loaded::AsApplied);
  EXPECT_EQ(nftList("quellor"), before);
  EXPECT_EQ(nftList(NetlinkFirewall::kBackstopName), "");
}

TEST_F(NetlinkFirewallTest, WithoutPersistTheBackstopHoldsThroughACrashAndTheOwnedTableThroughAFlush) {
  QUELLOR_ENTER_NETNS();
  auto first = open(false);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Apply(killSwitch(), Firewall::AtBoot::Load).ok());
  EXPECT_EQ(first->Holds(), (Holding{.owned = true, .persistent = false, .backstop = true}));

  EXPECT_TRUE(nft({"flush", "ruleset"}));  // the backstop goes, the owned table stays
  EXPECT_NE(nftList("quellor"), "");
  EXPECT_EQ(nftList(NetlinkFirewall::kBackstopName), "");
  EXPECT_EQ(first->Check(), Firewall::Loaded::Changed);
  ASSERT_TRUE(first->Restore().value);
  EXPECT_TRUE(first->Holds().backstop);

  first.reset();  // a crash: the owned table goes with its socket
  EXPECT_EQ(nftList("quellor"), "");
  EXPECT_NE(nftList(NetlinkFirewall::kBackstopName), "");

  auto next = open(false);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->Restore().value);
  EXPECT_EQ(next->Holds(), (Holding{.owned = true, .persistent = false, .backstop = true}));
  EXPECT_EQ(next->Check(), Firewall::Loaded::AsApplied);
  ASSERT_TRUE(next->Remove().ok());
  EXPECT_EQ(nftList("quellor") + nftList(NetlinkFirewall::kBackstopName), "");
}

TEST_F(NetlinkFirewallTest, TheEarlyBootTableIsTakenOver) {
  QUELLOR_ENTER_NETNS();
  const std::string rules = dir_ + "/rules.nft";
  {
    std::ofstream out(rules);
    out << NftText(killSwitch());
  }
  ASSERT_TRUE(nft({"-f", rules}));  // what the early boot unit does
  ASSERT_EQ(nftList("quellor").find("owner"), std::string::npos);

  auto fw = open();
  ASSERT_TRUE(fw);
  const Result<bool> restored = fw->Restore();
  ASSERT_TRUE(restored.err.ok()) << restored.err.message();
  EXPECT_TRUE(restored.value);
  EXPECT_TRUE(fw->Holds().owned);
  EXPECT_EQ(fw->Check(), Firewall::Loaded::AsApplied);
  EXPECT_TRUE(nft({"flush", "ruleset"}));
  EXPECT_TRUE(fw->InPlace());
}

}  // namespace
}  // namespace quellor::killswitch
