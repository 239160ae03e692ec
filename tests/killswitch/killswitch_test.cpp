// The table's nft runs against a recording runner: what a refused load
// leaves, when a failed delete still counts as lifted, and what Matches
// compares.
#include "killswitch/killswitch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace quellor::killswitch {
namespace {

namespace fs = std::filesystem;

const Passage kUdp{"198.51.100.4", Transport::Udp, 1194, false, "quellor*"};

class KillSwitchTest : public ::testing::Test {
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

TEST_F(KillSwitchTest, ARefusedLoadKeepsTheRulesInForceAndTheirFile) {
  KillSwitch ks(runner_, rules_);
  ASSERT_TRUE(ks.Engage(kUdp).ok());
  const std::string first = read(rules_);
  EXPECT_EQ(fs::status(rules_).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  runner_.ScriptOnce("nft -f", {.exitStatus = 1, .stderrText = "Error: syntax error\nmore\n"});
  Error err = ks.Engage(Passage{"198.51.100.5", Transport::Tcp, 443, false, "quellor*"});
  EXPECT_EQ(err.message(), "nft -f " + rules_ + ".new: exit status 1: Error: syntax error");
  EXPECT_EQ(read(rules_), first);
  EXPECT_FALSE(fs::exists(rules_ + ".new"));
  const std::string load = "nft -f " + rules_ + ".new";
  EXPECT_EQ(runner_.CommandLines(), (std::vector<std::string>{load, load}));
}

TEST_F(KillSwitchTest, LiftCountsAFailedDeleteOnlyWhenTheTableIsStillListed) {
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
    KillSwitch ks(runner_, rules_);
    EXPECT_TRUE(ks.LeftBehind());
    const Error err = ks.Lift();
    EXPECT_EQ(err.ok(), c.lifted) << err.message();
    EXPECT_EQ(fs::exists(rules_), !c.lifted);
    EXPECT_EQ(runner_.CommandLines(),
              (std::vector<std::string>{"nft delete table inet quellor", "nft list table inet quellor"}));
  }
}

TEST_F(KillSwitchTest, RestoreLoadsOnlyAFileThatIsThere) {
  KillSwitch ks(runner_, rules_);
  EXPECT_FALSE(ks.LeftBehind());
  Result<bool> none = ks.Restore();
  EXPECT_TRUE(none.err.ok());
  EXPECT_FALSE(none.value);
  EXPECT_TRUE(runner_.Calls().empty());
  std::ofstream(rules_) << "rules\n";
  EXPECT_TRUE(ks.Restore().value);
  EXPECT_EQ(runner_.CommandLines(), std::vector<std::string>{"nft -f " + rules_});
}

TEST_F(KillSwitchTest, MatchesComparesTheListingWithWhatIsInForce) {
  KillSwitch ks(runner_, rules_);
  EXPECT_FALSE(ks.Matches());
  EXPECT_TRUE(runner_.Calls().empty()) << "nothing loaded: nothing to ask";

  ASSERT_TRUE(ks.Engage(kUdp).ok());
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
  EXPECT_FALSE(ks.Engage(Passage{"198.51.100.5", Transport::Tcp, 443, false, "quellor*"}).ok());
  runner_.ScriptOnce("nft list", {.stdoutText = listing});
  EXPECT_TRUE(ks.Matches());

  ASSERT_TRUE(ks.Lift().ok());
  runner_.Clear();
  EXPECT_FALSE(ks.Matches());
  EXPECT_TRUE(runner_.Calls().empty());
  // A table we did not load is a changed one.
  runner_.ScriptOnce("nft list", {.stdoutText = listing});
  EXPECT_EQ(ks.Check(), KillSwitch::Table::Changed);
}

TEST_F(KillSwitchTest, RulesKeptForBootOnlyWhenAsked) {
  KillSwitch ks(runner_, rules_);
  ASSERT_TRUE(ks.Load("table inet quellor {\n}\n").ok());
  EXPECT_TRUE(fs::exists(rules_));
  ASSERT_TRUE(ks.Load("table inet quellor {\n}\n", KillSwitch::AtBoot::Skip).ok());
  EXPECT_FALSE(fs::exists(rules_)) << "the next boot would load rules nobody wants then";
  EXPECT_FALSE(fs::exists(rules_ + ".new"));
  EXPECT_FALSE(ks.LeftBehind());
}

}  // namespace
}  // namespace quellor::killswitch
