// The nft firewall's runs against a recording runner: what a refused load
// leaves, when a failed delete still counts as removed, and what Matches
// compares.
#include "killswitch/nft_firewall.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "killswitch/ruleset.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace quellor::killswitch {
namespace {

namespace fs = std::filesystem;

const Passage kUdp{"198.51.100.4", Transport::Udp, 1194, false, "quellor*"};
const Passage kTcp{"198.51.100.5", Transport::Tcp, 443, false, "quellor*"};

// The kill switch's table for `passage`.
Table killSwitchFor(const Passage& passage) { return Ruleset({.block = true}, passage, {.tunnelUsers = {0}}).value; }

class NftFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rules_ = dir_ + "/killswitch.nft";
  }

  std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testsupport::TempDir temp_{"quellor-killswitch"};
  const std::string dir_ = temp_.path();
  std::string rules_;
  testsupport::RecordingRunner runner_;
};

TEST_F(NftFirewallTest, ARefusedLoadKeepsTheRulesInForceAndTheirFile) {
  NftFirewall ks(runner_, rules_);
  ASSERT_TRUE(ks.Apply(killSwitchFor(kUdp), Firewall::AtBoot::Load).ok());
  const std::string first = read(rules_);
  EXPECT_EQ(fs::status(rules_).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  runner_.ScriptOnce("nft -f", {.exitStatus = 1, .stderrText = "Error: syntax error\nmore\n"});
  Error err = ks.Apply(killSwitchFor(kTcp), Firewall::AtBoot::Load);
  EXPECT_EQ(err.message(), "nft -f " + rules_ + ".new: exit status 1: Error: syntax error");
  EXPECT_EQ(read(rules_), first);
  EXPECT_FALSE(fs::exists(rules_ + ".new"));
  const std::string load = "nft -f " + rules_ + ".new";
  EXPECT_EQ(runner_.CommandLines(), (std::vector<std::string>{load, load}));
}

TEST_F(NftFirewallTest, RemoveCountsAFailedDeleteOnlyWhenTheTableIsStillListed) {
  struct Case {
    const char* name;
    testsupport::Answer listed;
    bool lifted;
  };
  for (const Case& c : {Case{"table was not there", {.exitStatus = 1}, true},
                        Case{"nft is missing", {.notFound = true}, true},
                        Case{"table still loaded", {}, false}}) {
    SCOPED_TRACE(c.name);
    std::ofstream(rules_) << "rules\n";
    runner_.Clear();
    runner_.ScriptOnce("nft delete", {.exitStatus = 1, .stderrText = "Error: Operation not permitted\n"});
    runner_.ScriptOnce("nft list", c.listed);
    NftFirewall ks(runner_, rules_);
    EXPECT_TRUE(ks.LeftBehind());
    const Error err = ks.Remove();
    EXPECT_EQ(err.ok(), c.lifted) << err.message();
    EXPECT_EQ(fs::exists(rules_), !c.lifted);
    EXPECT_EQ(runner_.CommandLines(),
              (std::vector<std::string>{"nft delete table inet quellor", "nft list table inet quellor"}));
  }
}

TEST_F(NftFirewallTest, RestoreLoadsOnlyAFileThatIsThere) {
  NftFirewall ks(runner_, rules_);
  EXPECT_FALSE(ks.LeftBehind());
  Result<bool> none = ks.Restore();
  EXPECT_TRUE(none.err.ok());
  EXPECT_FALSE(none.value);
  EXPECT_TRUE(runner_.Calls().empty());
  std::ofstream(rules_) << "rules\n";
  EXPECT_TRUE(ks.Restore().value);
  EXPECT_EQ(runner_.CommandLines(), std::vector<std::string>{"nft -f " + rules_});
}

TEST_F(NftFirewallTest, MatchesComparesTheListingWithWhatIsInForce) {
  NftFirewall ks(runner_, rules_);
  EXPECT_FALSE(ks.Matches());
  EXPECT_TRUE(runner_.Calls().empty()) << "nothing loaded: nothing to ask";

  ASSERT_TRUE(ks.Apply(killSwitchFor(kUdp), Firewall::AtBoot::Load).ok());
  const std::string inForce = read(rules_);
  // nft lists the table without the preamble, with blank lines between
  // blocks and long sets wrapped.
  const std::string listing = inForce.substr(inForce.find("table inet quellor {"));
  std::string wrapped = listing;
  for (std::size_t at = 0; (at = wrapped.find("\n\tchain", at)) != std::string::npos; at += 3) {
    wrapped.insert(at, "\n");
  }
  runner_.ScriptOnce("nft list", {.stdoutText = wrapped});
  EXPECT_TRUE(ks.Matches());
  runner_.ScriptOnce("nft list", {.stdoutText = listing.substr(0, listing.size() - 2) + "\tchain extra {\n\t}\n}\n"});
  EXPECT_FALSE(ks.Matches());
  runner_.ScriptOnce("nft list", {.exitStatus = 1, .stderrText = "Error: No such file or directory\n"});
  EXPECT_FALSE(ks.Matches());

  // A refused load leaves the rules in force what they were.
  runner_.ScriptOnce("nft -f", {.exitStatus = 1});
  EXPECT_FALSE(ks.Apply(killSwitchFor(kTcp), Firewall::AtBoot::Load).ok());
  runner_.ScriptOnce("nft list", {.stdoutText = listing});
  EXPECT_TRUE(ks.Matches());

  ASSERT_TRUE(ks.Remove().ok());
  runner_.Clear();
  EXPECT_FALSE(ks.Matches());
  EXPECT_TRUE(runner_.Calls().empty());
  // A table we did not load is a changed one.
  runner_.ScriptOnce("nft list", {.stdoutText = listing});
  EXPECT_EQ(ks.Check(), Firewall::Loaded::Changed);
}

TEST_F(NftFirewallTest, RulesKeptForBootOnlyWhenAsked) {
  NftFirewall ks(runner_, rules_);
  ASSERT_TRUE(ks.Apply({}, Firewall::AtBoot::Load).ok());
  EXPECT_TRUE(fs::exists(rules_));
  ASSERT_TRUE(ks.Apply({}, Firewall::AtBoot::Skip).ok());
  EXPECT_FALSE(fs::exists(rules_)) << "the next boot would load rules nobody wants then";
  EXPECT_FALSE(fs::exists(rules_ + ".new"));
  EXPECT_FALSE(ks.LeftBehind());
}

}  // namespace
}  // namespace quellor::killswitch
