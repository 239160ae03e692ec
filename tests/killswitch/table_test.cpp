// The table against the real nft in a network namespace of the test's
// own: every kind of ruleset loads, reads back as what was written, a
// table changed or flushed behind our back no longer matches, and the
// watch hears of every change to it within a second, and of no other.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <filesystem>

#include "killswitch/nft_firewall.h"
#include "killswitch/nft_text.h"
#include "killswitch/ruleset.h"
#include "killswitch/tablewatch.h"
#include "support/netns.h"

namespace quellor::killswitch {
namespace {

hostnet::Prefix P(const char* text) { return hostnet::Prefix::Parse(text).value; }

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quellor-table-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  bool nft(std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    return runner_.Run(args, {"nft", std::chrono::seconds(10)}).err.ok();
  }

  std::string dir_;
  process::ProcessRunner runner_;
};

TEST_F(TableTest, EveryRulesetLoadsAndReadsBackAsWritten) {
  QUELLOR_ENTER_NETNS();
  const Host host{.lan = {P("203.0.113.0/24"), P("10.1.0.0/16"), P("2001:db8:1::/64")},
                  .dhcpServers = {P("203.0.113.1"), P("10.1.0.1")},
                  .tunnelUsers = TunnelUsers()};
  NftFirewall ks(runner_, dir_ + "/rules.nft");
  for (bool block : {true, false}) {
    for (LanAccess lan : {LanAccess::Block, LanAccess::Allow}) {
      for (const Passage& passage : {Passage{"198.51.100.4", Transport::Udp, 1194, false, "quellor*"},
                                     Passage{"2001:db8::7", Transport::Tcp, 1723, true, "ppp*"}}) {
        SCOPED_TRACE(::testing::Message() << "block " << block << ", LAN " << (lan == LanAccess::Allow)
                                          << ", server " << passage.serverAddress);
        const Result<Table> rules = Ruleset({block, lan}, passage, host);
        ASSERT_TRUE(rules.err.ok()) << rules.err.message();
        const Error loaded = ks.Apply(rules.value, Firewall::AtBoot::Load);
        ASSERT_TRUE(loaded.ok()) << loaded.message() << "\n" << NftText(rules.value);
        EXPECT_TRUE(ks.Matches());
      }
    }
  }
}

// The exclusions' chains through nft's text: they load and list as
// written. (The socket cgroup match needs a cgroup nft can find; the
// netlink test and the realnet rows load it.)
TEST_F(TableTest, ExclusionsLoadAndReadBackAsWritten) {
  QUELLOR_ENTER_NETNS();
  NftFirewall ks(runner_, dir_ + "/rules.nft");
  for (bool block : {true, false}) {
    SCOPED_TRACE(block ? "kill switch" : "leak guard");
    const Result<Table> rules =
        Ruleset({.block = block}, {"198.51.100.4", Transport::Udp, 1194, false, "quellor*"}, {.tunnelUsers = {0}});
    ASSERT_TRUE(rules.err.ok());
    const Result<Table> split =
        WithExclusions(rules.value, {.subnets = {P("192.0.2.0/24"), P("2001:db8:9::/48")}, .tunnelUp = block});
    ASSERT_TRUE(split.err.ok());
    const Error loaded = ks.Apply(split.value, Firewall::AtBoot::Skip);
    ASSERT_TRUE(loaded.ok()) << loaded.message() << "\n" << NftText(split.value);
    EXPECT_TRUE(ks.Matches());
  }
}

TEST_F(TableTest, AChangedOrFlushedTableNoLongerMatchesUntilRestored) {
  QUELLOR_ENTER_NETNS();
  NftFirewall ks(runner_, dir_ + "/rules.nft");
  const Result<Table> rules =
      Ruleset({.block = true}, {"198.51.100.4", Transport::Udp, 1194, false, "quellor*"}, {.tunnelUsers = {0}});
  ASSERT_TRUE(rules.err.ok());
  ASSERT_TRUE(ks.Apply(rules.value, Firewall::AtBoot::Load).ok());
  ASSERT_TRUE(ks.Matches());

  ASSERT_TRUE(nft({"insert", "rule", "inet", "quellor", "output", "accept"}));
  EXPECT_TRUE(ks.InPlace());
  EXPECT_EQ(ks.Check(), Firewall::Loaded::Changed);
  ASSERT_TRUE(ks.Restore().value);
  EXPECT_TRUE(ks.Matches());

  ASSERT_TRUE(nft({"flush", "ruleset"}));
  EXPECT_FALSE(ks.InPlace());
  EXPECT_EQ(ks.Check(), Firewall::Loaded::Absent);
  ASSERT_TRUE(ks.Restore().value);
  EXPECT_TRUE(ks.Matches());

  ASSERT_TRUE(ks.Remove().ok());
  EXPECT_FALSE(ks.InPlace());
  EXPECT_FALSE(ks.LeftBehind());
}

TEST_F(TableTest, TheWatchHearsOfChangesToOurTableAndNoOther) {
  QUELLOR_ENTER_NETNS();
  Result<TableWatch> watch = TableWatch::Open();
  ASSERT_TRUE(watch.err.ok()) << watch.err.message();
  // Whether a notice came within a second, and named our table.
  auto touched = [&] {
    pollfd fd = {watch.value.Fd(), POLLIN, 0};
    if (::poll(&fd, 1, 1000) != 1) return false;
    const Result<bool> t = watch.value.Touched();
    EXPECT_TRUE(t.err.ok()) << t.err.message();
    return t.value;
  };
  NftFirewall ks(runner_, dir_ + "/rules.nft");
  const Result<Table> rules =
      Ruleset({}, {"198.51.100.4", Transport::Udp, 1194, false, "quellor*"}, {.tunnelUsers = {0}});
  ASSERT_TRUE(rules.err.ok());

  struct Step {
    const char* name;
    std::function<bool()> act;
    bool ours;
    bool removed = false;  // the last notice removed the table
  };
  auto apply = [&] { return ks.Apply(rules.value, Firewall::AtBoot::Load).ok(); };
  const Step steps[] = {
      {"our load", apply, true},
      {"our load again (it deletes and defines the table)", apply, true},
      {"another table", [&] { return nft({"add", "table", "inet", "other"}); }, false},
      {"a chain in another table", [&] { return nft({"add", "chain", "inet", "other", "c"}); }, false},
      {"a table of our name in another family", [&] { return nft({"add", "table", "ip", "quellor"}); }, false},
      {"a rule added to ours", [&] { return nft({"insert", "rule", "inet", "quellor", "output", "accept"}); }, true},
      {"a chain added to ours", [&] { return nft({"add", "chain", "inet", "quellor", "extra"}); }, true},
      {"the whole ruleset flushed", [&] { return nft({"flush", "ruleset"}); }, true, true},
      {"ours put back", [&] { return ks.Restore().value; }, true},
      {"ours deleted", [&] { return nft({"delete", "table", "inet", "quellor"}); }, true, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.act());
    EXPECT_EQ(touched(), step.ours);
    if (step.ours) {
      EXPECT_EQ(watch.value.Removed(), step.removed);
    }
  }
}

}  // namespace
}  // namespace quellor::killswitch
