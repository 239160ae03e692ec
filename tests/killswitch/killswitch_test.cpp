// The kill switch's ruleset and its nft runs against a recording runner:
// what a refused load leaves, when a failed delete still counts as lifted,
// and which values never reach the ruleset.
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

const Passage kUdp{"198.51.100.4", Transport::Udp, 1194, false, "tun*"};

// Gives each test its own directory for the rules file and a runner that records command lines
// instead of running nft. A command with no scripted answer counts as a success, which is what
// lets a plain Engage pass.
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
  // Members are initialised in declaration order, so temp_ has to stay above this line.
  const std::string dir_ = temp_.path();
  std::string rules_;
  testsupport::RecordingRunner runner_;
};

TEST_F(KillSwitchTest, ARefusedLoadKeepsTheRulesInForceAndTheirFile) {
  KillSwitch ks(runner_, rules_);
  ASSERT_TRUE(ks.Engage(kUdp).ok());
  const std::string first = read(rules_);
  EXPECT_EQ(fs::status(rules_).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Two lines of error output are scripted, but the message expected below carries only the first.
  runner_.ScriptOnce("nft -f", {.exitStatus = 1, .stderrText = "Error: syntax error\nmore\n"});
  Error err = ks.Engage(Passage{"198.51.100.5", Transport::Tcp, 443, false, "tun*"});
  EXPECT_EQ(err.message(), "nft -f " + rules_ + ".new: exit status 1: Error: syntax error");
  EXPECT_EQ(read(rules_), first);
  EXPECT_FALSE(fs::exists(rules_ + ".new"));
  // Both loads name the .new file: new rules are tried from there, and rules_ changes only once
  // nft has accepted them. After a refusal the saved file therefore still matches the rules in
  // force.
  const std::string load = "nft -f " + rules_ + ".new";
  EXPECT_EQ(runner_.CommandLines(), (std::vector<std::string>{load, load}));
}

TEST_F(KillSwitchTest, LiftCountsAFailedDeleteOnlyWhenTheTableIsStillListed) {
  struct Case {
    const char* name;
    testsupport::Answer listed;
    bool lifted;
  };
  // The answer to nft list decides the outcome once the delete has failed. If listing fails too,
  // or nft is not installed, there is no table left to lift, so Lift succeeds and removes the
  // file. If listing works, the table is still loaded, so Lift reports an error and keeps the
  // file.
  for (const Case& c : {Case{"table was not there", {.exitStatus = 1}, true},
                        Case{"nft is missing", {.notFound = true}, true},
                        Case{"table still loaded", {}, false}}) {
    SCOPED_TRACE(c.name);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // KillSwitch looks for it.
    std::ofstream(rules_) << "rules\n";
    // The runner is shared by all three cases; without this the command lines of earlier cases
    // would pile up in the comparison below.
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
  // Having nothing to restore is no error: err is ok, value is false and no command is run.
  Result<bool> none = ks.Restore();
  EXPECT_TRUE(none.err.ok());
  EXPECT_FALSE(none.value);
  EXPECT_TRUE(runner_.Calls().empty());
  std::ofstream(rules_) << "rules\n";
  EXPECT_TRUE(ks.Restore().value);
  // Restore loads the saved file itself, with no .new copy, since its content is not changing.
  EXPECT_EQ(runner_.CommandLines(), std::vector<std::string>{"nft -f " + rules_});
}

TEST_F(KillSwitchTest, RulesetWritesAddressesCanonicallyAndRefusesAnythingElse) {
  Passage v6 = kUdp;
  // Upper case and spelled-out zero groups are there to be normalised: 2001:DB8:0:0::7 has to
  // appear as 2001:db8::7 in both directions.
  v6.serverAddress = "2001:DB8:0:0::7";
  const Result<std::string> rules = Ruleset(v6);
  ASSERT_TRUE(rules.err.ok());
  EXPECT_NE(rules.value.find("\t\tip6 daddr 2001:db8::7 udp dport 1194 accept\n"), std::string::npos);
  EXPECT_NE(rules.value.find("\t\tip6 saddr 2001:db8::7 udp sport 1194 accept\n"), std::string::npos);

  struct Case {
    const char* name;
    Passage passage;
  };
  // Address and device end up as words in nft's own language, so text such as "accept; flush
  // ruleset" would be read as further statements. The long device name has 16 letters before its
  // star, while a Linux interface name holds at most 15.
  const Case refused[] = {
      {"host name", {"vpn.example", Transport::Udp, 1194, false, "tun*"}},
      {"address with words after it", {"198.51.100.4 accept; flush ruleset", Transport::Udp, 1194, false, "tun*"}},
      {"empty address", {"", Transport::Udp, 1194, false, "tun*"}},
      {"device with a quote", {"198.51.100.4", Transport::Udp, 1194, false, "tun\" accept"}},
      {"bare wildcard", {"198.51.100.4", Transport::Udp, 1194, false, "*"}},
      {"device name too long", {"198.51.100.4", Transport::Udp, 1194, false, "abcdefghijklmnop*"}},
      {"port zero", {"198.51.100.4", Transport::Udp, 0, false, "tun*"}},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(Ruleset(c.passage).err.ok()) << c.name;
  }
}

}  // namespace
}  // namespace quellor::killswitch
