// What the table of ours holds as wanted changes, and how it is kept: put
// back when gone or changed, rewritten when the host's LAN changes, and
// "blocking" only for the kill switch's rules as they were written.
#include "service/protection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "killswitch/nft_firewall.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace quellor::service {
namespace {

using killswitch::LanAccess;
using Table = std::vector<std::string>;

// Every Wanted in these tests that is to yield rules carries this connection. The kill switch
// alone yields none, as the "nothing wanted" case shows.
const killswitch::Passage kPassage{
    .serverAddress = "203.0.113.7", .transport = killswitch::Transport::Udp, .port = 1194, .devicePattern = "quellor*"};

// Takes the value without looking at the parse error, so pass it well-formed literals only.
hostnet::Prefix P(const char* text) { return hostnet::Prefix::Parse(text).value; }

class ProtectionTest : public ::testing::Test {
 protected:
  std::string rulesPath() const { return temp_.path() + "/killswitch.nft"; }
  // New rules are loaded from this name, as the expected "nft -f" lines show, whereas Settle()
  // loads saved rules from rulesPath() itself.
  std::string pendingPath() const { return rulesPath() + ".new"; }

  // What nft lists from now: `text` as a table, or no table at all.
  void tableIs(const std::string& text) { runner_.Script("nft list", {.stdoutText = text}); }
  // A table that is not there shows up as a failed listing, not as an empty one.
  void noTable() { runner_.Script("nft list", {.exitStatus = 1, .stderrText = "Error: No such file or directory\n"}); }

  // The command lines nft ran since the last call.
  std::vector<std::string> nftRuns() {
    // Clears the recorded commands but counts on the scripted nft answer staying in force: several
    // tests script a listing, call this to drop earlier commands, and only then run the step under
    // test.
    std::vector<std::string> lines = runner_.CommandLines();
    runner_.Clear();
    return lines;
  }

  testsupport::TempDir temp_{"quellor-protection"};
  testsupport::RecordingRunner runner_;
  killswitch::NftFirewall firewall_{runner_, rulesPath()};
  int hostReads_ = 0;
  killswitch::Host host_{.lan = {P("198.18.0.0/30")}, .dhcpServers = {P("198.18.0.1")}, .tunnelUsers = {0}};
  std::ostringstream log_;
  LogSink sink_{log_};
  Protection protection_{firewall_,
                         [this] {
                           ++hostReads_;
                           return host_;
                         },
                         sink_};
};

// A file that is missing reads as an empty string, so a check that some text is absent proves
// little unless another check finds text that must be there.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cases share one protection_ and their order matters: the leak guard comes after the kill
// switch, so its case also proves that applying it removes the rules file the switch had left for
// the next boot.
TEST_F(ProtectionTest, WhatIsWantedDecidesTheRules) {
  struct Case {
    const char* name;
    Wanted wanted;
    Wanted::Rules rules;
    bool keptForBoot;
  } cases[] = {
      {"nothing wanted", {.killSwitch = true}, Wanted::Rules::None, false},
      {"kill switch", {.killSwitch = true, .connection = kPassage}, Wanted::Rules::KillSwitch, true},
      {"switch off: leak guard", {.connection = kPassage}, Wanted::Rules::LeakGuard, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.wanted.RulesAsked(), c.rules);
    ASSERT_TRUE(protection_.Apply(c.wanted).ok());
    EXPECT_EQ(protection_.Holding(), c.rules != Wanted::Rules::None);
    EXPECT_EQ(std::ifstream(rulesPath()).good(), c.keptForBoot);
  }
}

// The leak guard with the LAN blocked needs nothing of the host; the kill
// switch needs its DHCP servers, LAN access its subnets.
TEST_F(ProtectionTest, TheHostIsAskedOnlyWhenTheRulesNameIt) {
  // The counter runs through all three calls: 0 for the leak guard, 1 once LAN access is allowed,
  // 2 for the kill switch, which reads the host although LAN access is not asked for.
  ASSERT_TRUE(protection_.Apply({.connection = kPassage}).ok());
  EXPECT_EQ(hostReads_, 0);
  ASSERT_TRUE(protection_.Apply({.lan = LanAccess::Allow, .connection = kPassage}).ok());
  EXPECT_EQ(hostReads_, 1);
  ASSERT_TRUE(protection_.Apply({.killSwitch = true, .connection = kPassage}).ok());
  EXPECT_EQ(hostReads_, 2);
  // The first address is the DHCP server from host_. The broadcast address joins it because a DHCP
  // client sends there before it knows its server.
  EXPECT_NE(readFile(rulesPath()).find("ip daddr { 198.18.0.1, 255.255.255.255 } udp sport 68 udp dport 67"),
            std::string::npos);
}

TEST_F(ProtectionTest, AGoneOrChangedTableIsLoadedAgainWithOneLogLine) {
  ASSERT_TRUE(protection_.Apply({.killSwitch = true, .connection = kPassage}).ok());
  const std::string written = readFile(rulesPath());
  nftRuns();
  struct Case {
    const char* name;
    std::string listed;  // empty: no table
    bool reloaded;
    const char* line;
  } cases[] = {
      {"as written", written, false, ""},
      {"gone", "", true, "Firewall table of the kill switch had gone; loaded it again\n"},
      {"changed", "table inet quellor {\n\tchain input {\n\t}\n}\n", true,
       "Firewall table of the kill switch had changed; loaded it again\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.str("");
    c.listed.empty() ? noTable() : tableIs(c.listed);
    protection_.Reassert();
    std::vector<std::string> expected = {"nft list table inet quellor"};
    if (c.reloaded) expected.push_back("nft -f " + rulesPath());  // as saved, not written again
    EXPECT_EQ(nftRuns(), expected);
    EXPECT_EQ(log_.str(), c.line);
  }
  // Known gone (the watch read the table's removal): nft is not asked first.
  nftRuns();
  log_.str("");
  protection_.Reassert(true);
  EXPECT_EQ(nftRuns(), (std::vector<std::string>{"nft -f " + rulesPath()}));
  EXPECT_EQ(log_.str(), "Firewall table of the kill switch had gone; loaded it again\n");
  // The leak guard is put back the same way; nothing wanted, nothing asked.
  ASSERT_TRUE(protection_.Apply({.connection = kPassage}).ok());
  noTable();
  nftRuns();
  log_.str("");
  protection_.Reassert();
  EXPECT_EQ(nftRuns(), (std::vector<std::string>{"nft list table inet quellor", "nft -f " + pendingPath()}));
  EXPECT_EQ(log_.str(), "Firewall table of the leak guard had gone; loaded it again\n");
  ASSERT_TRUE(protection_.Apply({}).ok());
  nftRuns();
  protection_.Reassert();
  EXPECT_EQ(nftRuns(), std::vector<std::string>{});
}

// The saved rules are the quickest way back, but not the only one: the
// table applied in this run is applied (and saved) again, and without one
// the log says that nothing protects the connection, and "blocking" says
// what the firewall holds.
TEST_F(ProtectionTest, WithTheSavedRulesGoneTooTheTableIsBuiltAgainOrTheLogSaysItIsNot) {
  const std::string head = "Firewall table of the kill switch had gone; ";
  struct Case {
    const char* name;
    std::function<void()> arrange;  // the table of ours is gone afterwards
    std::vector<std::string> runs;
    std::string line;
    bool blocking;
  } cases[] = {
      {"applied in this run, saved rules removed",
       [&] {
         ASSERT_TRUE(protection_.Apply({.killSwitch = true, .connection = kPassage}).ok());
         std::remove(rulesPath().c_str());
       },
       {"nft -f " + pendingPath()},
       head + "its saved rules were gone too; wrote it again from the settings\n",
       true},
      {"applied in this run, saved rules refused",
       [&] {
         ASSERT_TRUE(protection_.Apply({.killSwitch = true, .connection = kPassage}).ok());
         runner_.ScriptOnce("nft -f " + rulesPath(), {.exitStatus = 1, .stderrText = "Error: syntax error\n"});
       },
       {"nft -f " + rulesPath(), "nft -f " + pendingPath()},
       head + "its saved rules could not be loaded: nft -f " + rulesPath() +
           ": exit status 1: Error: syntax error; wrote it again from the settings\n",
       true},
      {"put back at start, saved rules removed",
       [&] {
         std::ofstream(rulesPath()) << "table inet quellor {\n}\n";
         ASSERT_TRUE(protection_.Settle(true).value);
         std::remove(rulesPath().c_str());
       },
       {},
       head + "its saved rules were gone too; the connection is not protected until the next connect\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    nftRuns();
    log_.str("");
    noTable();
    protection_.Reassert(true);
    EXPECT_EQ(nftRuns(), c.runs);
    EXPECT_EQ(log_.str(), c.line);
    EXPECT_TRUE(protection_.Holding()) << "the connection is still wanted";
    EXPECT_EQ(std::ifstream(rulesPath()).good(), c.blocking) << "saved again only with the table";
    if (c.blocking) tableIs(readFile(rulesPath()));
    EXPECT_EQ(protection_.Blocking(), c.blocking);
  }
}

// FollowHost() compares what the host says now with what the loaded rules were made from. It does
// not list the table, so an unchanged host gives no command at all and a changed one a single
// load.
TEST_F(ProtectionTest, TheRulesFollowTheHostsLan) {
  ASSERT_TRUE(protection_.Apply({.killSwitch = true, .lan = LanAccess::Allow, .connection = kPassage}).ok());
  EXPECT_NE(readFile(rulesPath()).find("198.18.0.0/30"), std::string::npos);
  nftRuns();
  protection_.FollowHost();  // nothing changed: nothing loaded
  EXPECT_EQ(nftRuns(), std::vector<std::string>{});

  // The callback returns host_ as it stands at each call, so this assignment is all it takes to
  // move the host to another LAN.
  host_.lan = {P("203.0.113.0/24")};
  protection_.FollowHost();
  EXPECT_EQ(nftRuns(), std::vector<std::string>{"nft -f " + pendingPath()});
  const std::string now = readFile(rulesPath());
  EXPECT_EQ(now.find("198.18.0.0/30"), std::string::npos);
  // Together with the check before it this shows a replacement: the old subnet is gone and the new
  // one is in, not merely added.
  EXPECT_NE(now.find("203.0.113.0/24"), std::string::npos);
}

// Lockdown's table gains the exclusions as the kill switch's does, asked
// for with no tunnel; gone, it comes back as applied, since the saved
// rules leave out the excluded programs' cgroup.
TEST_F(ProtectionTest, LockdownAdmitsWhatIsExcludedAndKeepsItWhenPutBack) {
  std::vector<bool> askedWithTunnel;
  protection_.SetExclusions([&](const killswitch::Passage* passage) {
    askedWithTunnel.push_back(passage != nullptr);
    return killswitch::Exclusions{.cgroup = killswitch::CgroupRef{1, 4242, "quellor-exclude"},
                                  .subnets = {P("192.0.2.0/24")}};
  });
  ASSERT_TRUE(protection_.Apply({.lockdown = true}).ok());
  EXPECT_TRUE(protection_.LockedDown());
  EXPECT_EQ(askedWithTunnel, std::vector<bool>{false});
  const std::string saved = readFile(rulesPath());
  EXPECT_NE(saved.find("meta mark 0x51534c54 accept"), std::string::npos) << saved;
  EXPECT_NE(saved.find("ip daddr @split4 meta mark set 0x51534c54"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("cgroupv2"), std::string::npos) << "the boot has no such cgroup";

  nftRuns();
  log_.str("");
  noTable();
  protection_.Reassert(true);
  EXPECT_EQ(nftRuns(), std::vector<std::string>{"nft -f " + pendingPath()});
  EXPECT_EQ(log_.str(), "Firewall table of the lockdown had gone; wrote it again from the settings\n");
  EXPECT_EQ(askedWithTunnel.size(), 1u) << "the table applied goes back as it was";

  // A connect under lockdown: the kill switch's rules, asked with the tunnel.
  ASSERT_TRUE(protection_.Apply({.lockdown = true, .connection = kPassage}).ok());
  EXPECT_EQ(askedWithTunnel, (std::vector<bool>{false, true}));
}

// An admitted session is in every ruleset written from then on, the one
// in force at once; it goes with the rules written again when the
// kernel's listing no longer holds it, and stays while the listing fails.
TEST_F(ProtectionTest, AnAdmittedSessionPassesUntilItEnds) {
  const killswitch::AdmittedSession ssh{P("198.18.0.2"), 22, P("198.18.0.1"), 50122};
  const char* const kRule = "ip saddr 198.18.0.1 tcp sport 50122 ip daddr 198.18.0.2 tcp dport 22 accept";
  Result<std::vector<killswitch::AdmittedSession>> established{{ssh}, {}};
  protection_.SetEstablished([&] { return established; });

  // Nothing in force: kept for the rules to come, nothing loaded.
  const Result<bool> admitted = protection_.Admit(ssh);
  ASSERT_TRUE(admitted.err.ok());
  EXPECT_TRUE(admitted.value);
  EXPECT_EQ(nftRuns(), std::vector<std::string>{});
  ASSERT_TRUE(protection_.Apply({.lockdown = true}).ok());
  EXPECT_NE(readFile(rulesPath()).find(kRule), std::string::npos) << readFile(rulesPath());
  nftRuns();
  EXPECT_FALSE(protection_.Admit(ssh).value) << "admitted once";
  EXPECT_EQ(nftRuns(), std::vector<std::string>{});

  // A second one while the kill switch holds: loaded at once.
  ASSERT_TRUE(protection_.Apply({.killSwitch = true, .connection = kPassage}).ok());
  const killswitch::AdmittedSession other{P("198.18.0.2"), 22, P("198.18.0.3"), 40000};
  established.value.push_back(other);
  nftRuns();
  ASSERT_TRUE(protection_.Admit(other).value);
  EXPECT_EQ(nftRuns(), std::vector<std::string>{"nft -f " + pendingPath()});
  EXPECT_NE(readFile(rulesPath()).find("ip saddr 198.18.0.3 tcp sport 40000"), std::string::npos);

  protection_.ForgetEndedSessions();  // both still there
  EXPECT_EQ(nftRuns(), std::vector<std::string>{});
  established = {{}, Error::IOError("sock_diag listing: no buffer space")};
  protection_.ForgetEndedSessions();
  EXPECT_EQ(protection_.Admitted().size(), 2u);

  established = {{other}, {}};
  protection_.ForgetEndedSessions();
  EXPECT_EQ(nftRuns(), std::vector<std::string>{"nft -f " + pendingPath()});
  EXPECT_EQ(readFile(rulesPath()).find(kRule), std::string::npos);
  EXPECT_NE(readFile(rulesPath()).find("ip saddr 198.18.0.3 tcp sport 40000"), std::string::npos);
  EXPECT_EQ(protection_.Admitted(), std::vector<killswitch::AdmittedSession>{other});
  EXPECT_NE(log_.str().find("The SSH session from 198.18.0.1 port 50122 to port 22 ended"), std::string::npos)
      << log_.str();
}

// The loop looks by itself, and only while a session is admitted.
TEST_F(ProtectionTest, TheLoopForgetsAnEndedSessionByItself) {
  const killswitch::AdmittedSession ssh{P("198.18.0.2"), 22, P("198.18.0.1"), 50122};
  std::atomic<int> listings{0};
  std::atomic<bool> ended{false};
  eventloop::EventLoop loop;
  loop.Start();
  // After the loop, so that it goes first and takes its sources off it.
  Protection protection(firewall_, [this] { return host_; }, sink_);
  protection.SetEstablished([&]() -> Result<std::vector<killswitch::AdmittedSession>> {
    ++listings;
    if (ended) return {{}, {}};
    return {{ssh}, {}};
  });
  (void)protection.Watch(loop);
  ASSERT_TRUE(protection.Apply({.lockdown = true}).ok());
  ASSERT_TRUE(protection.Admit(ssh).value);
  ended = true;
  const auto deadline = std::chrono::steady_clock::now() + 2 * kSessionCheck + std::chrono::seconds(2);
  while (!protection.Admitted().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(protection.Admitted().empty());
  EXPECT_EQ(readFile(rulesPath()).find("tcp sport 50122"), std::string::npos);
  const int seen = listings;
  std::this_thread::sleep_for(kSessionCheck + std::chrono::milliseconds(500));
  EXPECT_EQ(listings, seen) << "nothing admitted: nothing listed";
  loop.Stop();
}

// Blocking() depends on both what was applied and what nft lists at that moment. After the same
// Apply() it turns from true to false as soon as the listing fails.
TEST_F(ProtectionTest, BlockingIsTheKillSwitchsTableAsWritten) {
  EXPECT_FALSE(protection_.Blocking());
  ASSERT_TRUE(protection_.Apply({.connection = kPassage}).ok());
  tableIs("table inet quellor {\n}\n");
  EXPECT_FALSE(protection_.Blocking()) << "the leak guard blocks nothing but leaks";
  ASSERT_TRUE(protection_.Apply({.killSwitch = true, .connection = kPassage}).ok());
  tableIs(readFile(rulesPath()));
  EXPECT_TRUE(protection_.Blocking());
  noTable();
  EXPECT_FALSE(protection_.Blocking());
}

// Settle() returns whether saved rules were put back. Saved rules settle the matter without a
// listing: they are loaded with the switch on, and the table is deleted with it off. Without a
// saved file the table is listed first, and deleted only if it exists.
TEST_F(ProtectionTest, AStartKeepsSavedRulesOnlyForTheSwitchAndLiftsAnyOtherTable) {
  struct Case {
    const char* name;
    bool on, saved, listed;
    std::vector<std::string> runs;
    bool restored;
  } cases[] = {
      {"on, saved rules", true, true, true, {"nft -f " + rulesPath()}, true},
      {"off, saved rules", false, true, true, {"nft delete table inet quellor"}, false},
      {"off, a leak guard's table", false, false, true,
       {"nft list table inet quellor", "nft delete table inet quellor"}, false},
      {"off, nothing", false, false, false, {"nft list table inet quellor"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears away what the case before left on disk; when there is no such file the call fails
    // without harm.
    std::remove(rulesPath().c_str());
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before Settle() looks for it.
    if (c.saved) std::ofstream(rulesPath()) << "table inet quellor {\n}\n";
    c.listed ? tableIs("table inet quellor {\n}\n") : noTable();
    nftRuns();
    const Result<bool> settled = protection_.Settle(c.on);
    ASSERT_TRUE(settled.err.ok()) << settled.err.message();
    EXPECT_EQ(settled.value, c.restored);
    // The first case leaves protection_ holding rules, so the second also shows that settling with
    // the switch off ends that.
    EXPECT_EQ(protection_.Holding(), c.restored);
    EXPECT_EQ(nftRuns(), c.runs);
  }
}

}  // namespace
}  // namespace quellor::service
