// What the protection policy asks of the table at each step, from the
// stored settings and the connection wanted: the rules a connect puts
// first, the way a setting's change engages, swaps or lifts them, and the
// rules put back when the record cannot follow.
#include "service/protection_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "killswitch/nft_firewall.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace quellor::service {
namespace {

using killswitch::LanAccess;
using Stop = Outcome::Stop;
using Runs = std::vector<std::string>;

const killswitch::Passage kPassage{
    .serverAddress = "203.0.113.7", .transport = killswitch::Transport::Udp, .port = 1194, .devicePattern = "quellor*"};

class ProtectionPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { logIn(true); }

  std::string rulesPath() const { return temp_.path() + "/killswitch.nft"; }
  std::string pendingPath() const { return rulesPath() + ".new"; }
  std::string propertiesPath() const { return temp_.path() + "/quellor_service.conf"; }

  void logIn(bool in) {
    ASSERT_TRUE(store_.Change([in](Draft& d) { d.properties.Username = in ? "someone" : ""; }).ok());
  }
  void setSwitch(bool on) {
    ASSERT_TRUE(store_.Change([on](Draft& d) { d.properties.KillSwitch = on; }).ok());
  }
  // Every later save fails: a directory where the properties file goes.
  void breakSaves() {
    std::filesystem::remove(propertiesPath());
    std::filesystem::create_directory(propertiesPath());
  }
  Runs nftRuns() {
    Runs lines = runner_.CommandLines();
    runner_.Clear();
    return lines;
  }
  bool rulesSaved() const { return std::ifstream(rulesPath()).good(); }
  std::string savedRules() const {
    std::ifstream in(rulesPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testsupport::TempDir temp_{"quellor-policy"};
  testsupport::RecordingRunner runner_;
  killswitch::NftFirewall firewall_{runner_, rulesPath()};
  std::ostringstream log_;
  LogSink sink_{log_};
  Protection protection_{firewall_, {}, sink_};
  Store store_{propertiesPath()};
  ProtectionPolicy policy_{store_, protection_};
};

TEST_F(ProtectionPolicyTest, AConnectPutsTheRulesOfTheSettingFirstAndADisconnectLiftsThem) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "switch on" : "switch off");
    setSwitch(on);
    ASSERT_TRUE(policy_.Guard(kPassage).ok());
    EXPECT_EQ(nftRuns(), Runs{"nft -f " + pendingPath()});
    EXPECT_TRUE(policy_.ConnectionWanted());
    EXPECT_EQ(rulesSaved(), on) << "only the kill switch is saved for the next boot";
    ASSERT_TRUE(policy_.Release().ok());
    EXPECT_EQ(nftRuns(), Runs{"nft delete table inet quellor"});
    EXPECT_FALSE(policy_.ConnectionWanted());
    EXPECT_FALSE(rulesSaved());
  }
  // Nothing of ours may be loaded: the firewall is not asked.
  ASSERT_TRUE(policy_.Release().ok());
  EXPECT_EQ(nftRuns(), Runs{});
}

TEST_F(ProtectionPolicyTest, ASettingChangesTheRulesInForceOrPutsThemBack) {
  struct Case {
    const char* name;
    bool on;         // the switch before
    bool connected;  // a connect made the connection wanted
    bool saveFails;
    std::function<Outcome(ProtectionPolicy&)> change;
    Stop stop;
    Runs runs;
    bool saved;      // the kill switch's rules are saved afterwards
    bool switchOn;   // the setting afterwards
  };
  const std::string load = "nft -f " + pendingPath();
  const std::string remove = "nft delete table inet quellor";
  auto on = [](ProtectionPolicy& p) { return p.SwitchOn(); };
  auto off = [](ProtectionPolicy& p) { return p.SwitchOff(); };
  const Case cases[] = {
      {"on, connected: engaged at once", false, true, false, on, Stop::kDone, {load}, true, true},
      {"on, connected, not saved: back to the guard", false, true, true, on, Stop::kSettingNotSaved, {load, load},
       false, false},
      {"on, nothing wanted: only saved", false, false, false, on, Stop::kDone, {}, false, true},
      {"off, connected: the guard replaces it", true, true, false, off, Stop::kDone, {load}, false, false},
      {"off, nothing wanted: lifted all the same", true, false, false, off, Stop::kDone, {remove}, false, false},
      {"off, not saved: the rules stay", true, true, true, off, Stop::kSettingNotSaved, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(propertiesPath());
    setSwitch(c.on);
    if (c.connected) {
      ASSERT_TRUE(policy_.Guard(kPassage).ok());
    } else {
      ASSERT_TRUE(policy_.Release().ok());
    }
    nftRuns();
    if (c.saveFails) breakSaves();
    EXPECT_EQ(c.change(policy_).stop, c.stop);
    EXPECT_EQ(nftRuns(), c.runs);
    EXPECT_EQ(rulesSaved(), c.saved);
    EXPECT_EQ(store_.Snapshot()->properties.KillSwitch, c.switchOn);
    EXPECT_EQ(policy_.ConnectionWanted(), c.connected);
  }
}

TEST_F(ProtectionPolicyTest, LanAccessFollowsAtOnceAndGoesBackWhenNotSaved) {
  setSwitch(true);
  ASSERT_TRUE(policy_.Guard(kPassage).ok());
  nftRuns();
  EXPECT_TRUE(policy_.SetLan(LanAccess::Allow).done());
  EXPECT_EQ(nftRuns(), Runs{"nft -f " + pendingPath()});
  EXPECT_NE(savedRules().find("set lan4"), std::string::npos);
  EXPECT_TRUE(store_.Snapshot()->properties.KillSwitchLan);

  breakSaves();
  EXPECT_EQ(policy_.SetLan(LanAccess::Block).stop, Stop::kSettingNotSaved);
  EXPECT_EQ(nftRuns(), (Runs{"nft -f " + pendingPath(), "nft -f " + pendingPath()}));
  EXPECT_NE(savedRules().find("set lan4"), std::string::npos) << "back to the saved choice";
}

TEST_F(ProtectionPolicyTest, SettingsNeedAnAccountAndTouchNothingWithout) {
  setSwitch(false);
  ASSERT_TRUE(policy_.Guard(kPassage).ok());
  logIn(false);
  nftRuns();
  for (const auto& change : std::vector<std::function<Outcome()>>{
           [&] { return policy_.SwitchOn(); }, [&] { return policy_.SwitchOff(); },
           [&] { return policy_.SetLan(LanAccess::Allow); }}) {
    EXPECT_EQ(change().stop, Stop::kNotLoggedIn);
  }
  EXPECT_EQ(nftRuns(), Runs{});
  EXPECT_FALSE(store_.Snapshot()->properties.KillSwitch);
}

// Lockdown blocks whenever no tunnel is wanted: on at once, kept for the
// next boot, through a disconnect and a logout, under a connect as the
// kill switch's rules, and lifted only when it goes off.
TEST_F(ProtectionPolicyTest, LockdownBlocksWheneverNoTunnelIsWantedAndOnlyOffLiftsIt) {
  const std::string load = "nft -f " + pendingPath();
  const std::string remove = "nft delete table inet quellor";
  auto blocksWithoutTunnel = [&] {
    const std::string saved = savedRules();
    return saved.find("hook output priority filter; policy drop;") != std::string::npos &&
           saved.find("quellor*") == std::string::npos;
  };
  setSwitch(false);
  logIn(false);  // lockdown needs no account
  EXPECT_TRUE(policy_.SetLockdown(true).done());
  EXPECT_EQ(nftRuns(), Runs{load});
  EXPECT_TRUE(store_.Snapshot()->properties.Lockdown);
  EXPECT_TRUE(blocksWithoutTunnel()) << savedRules();
  EXPECT_FALSE(policy_.ConnectionWanted());

  // A connect with the kill switch off still blocks outside its tunnel.
  logIn(true);
  ASSERT_TRUE(policy_.Guard(kPassage).ok());
  EXPECT_EQ(nftRuns(), Runs{load});
  EXPECT_NE(savedRules().find("oifname \"quellor*\" accept"), std::string::npos);
  EXPECT_NE(savedRules().find("hook input priority filter; policy drop;"), std::string::npos);

  // A disconnect, the kill switch turned off, LAN access: back to
  // lockdown's own rules, never lifted.
  for (const auto& step : std::vector<std::function<bool()>>{
           [&] { return policy_.Release().ok(); }, [&] { return policy_.SwitchOff().done(); },
           [&] { return policy_.SetLan(LanAccess::Allow).done(); }}) {
    EXPECT_TRUE(step());
    EXPECT_EQ(nftRuns(), Runs{load});
    EXPECT_TRUE(blocksWithoutTunnel()) << savedRules();
  }
  EXPECT_NE(savedRules().find("set lan4"), std::string::npos);

  // A restart loads the saved rules back.
  EXPECT_TRUE(policy_.Settle().ok());
  EXPECT_EQ(nftRuns(), Runs{"nft -f " + rulesPath()});
  EXPECT_TRUE(protection_.LockedDown());

  EXPECT_TRUE(policy_.SetLockdown(false).done());
  EXPECT_EQ(nftRuns(), Runs{remove});
  EXPECT_FALSE(rulesSaved());
  EXPECT_FALSE(store_.Snapshot()->properties.Lockdown);

  // Not saved: what it loaded is lifted again.
  breakSaves();
  EXPECT_EQ(policy_.SetLockdown(true).stop, Stop::kSettingNotSaved);
  EXPECT_EQ(nftRuns(), (Runs{load, remove}));
  EXPECT_FALSE(rulesSaved());
}

TEST(AccountApiPlaceTest, HostAndPortOfTheUrl) {
  const struct {
    const char* url;
    const char* host;
    std::int64_t port;
  } cases[] = {
      {"https://api.quellor.example", "api.quellor.example", 443},
      {"https://api.quellor.example/v2/settings", "api.quellor.example", 443},
      {"http://127.0.0.1:8080/settings", "127.0.0.1", 8080},
      {"https://[2001:db8::1]:8443/x", "2001:db8::1", 8443},
      {"https://user@host.example:444", "host.example", 444},
      {"ftp://host.example", "", 0},
      {"https://host.example:99999", "", 0},
      {"https://host.example:8a", "", 0},
      {"https:///settings", "", 0},
  };
  for (const auto& c : cases) {
    const auto [host, port] = AccountApiPlace::HostAndPort(c.url);
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
  killswitch::Host host;
  AccountApiPlace("http://192.0.2.10:8080/settings").AddTo(host);
  EXPECT_EQ(host.accountApi, std::vector<hostnet::Prefix>{hostnet::Prefix::Parse("192.0.2.10").value});
  EXPECT_EQ(host.accountApiPort, 8080);
}

// A name that did not resolve is not asked again for a while: the rules
// are read for every status and change, and a silent name server holds each
// look-up for its whole timeout. Once found, the addresses are kept.
TEST(AccountApiPlaceTest, ALookUpThatFoundNothingWaitsBeforeTheNextAndOneThatFoundIsKept) {
  std::vector<std::string> asked;
  std::vector<hostnet::Prefix> answer;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  AccountApiPlace place(
      "https://api.quellor.example/settings",
      [&](const std::string& name) {
        asked.push_back(name);
        return answer;
      },
      [&] { return now; });
  killswitch::Host host;
  place.AddTo(host);
  place.AddTo(host);
  EXPECT_EQ(asked.size(), 1u) << "asked again at once after it found nothing";
  EXPECT_TRUE(host.accountApi.empty());
  EXPECT_EQ(host.accountApiPort, 0);

  answer = {hostnet::Prefix::Parse("192.0.2.10").value};
  now += AccountApiPlace::kRetryAfterFailure - std::chrono::seconds(1);
  place.AddTo(host);
  EXPECT_EQ(asked.size(), 1u);
  now += std::chrono::seconds(1);
  place.AddTo(host);
  EXPECT_EQ(asked, (std::vector<std::string>{"api.quellor.example", "api.quellor.example"}));
  EXPECT_EQ(host.accountApi, answer);
  EXPECT_EQ(host.accountApiPort, 443);

  answer.clear();
  now += std::chrono::hours(1);
  place.AddTo(host);
  EXPECT_EQ(asked.size(), 2u) << "addresses found are kept";
  EXPECT_EQ(host.accountApi, (std::vector<hostnet::Prefix>{hostnet::Prefix::Parse("192.0.2.10").value}));
}

TEST_F(ProtectionPolicyTest, LockdownAtStartWithNoSavedRulesWritesItsOwn) {
  ASSERT_TRUE(store_.Change([](Draft& d) { d.properties.Lockdown = true; }).ok());
  EXPECT_TRUE(policy_.Settle().ok());
  const Runs runs = nftRuns();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back(), "nft -f " + pendingPath());
  EXPECT_TRUE(rulesSaved());
  EXPECT_TRUE(protection_.LockedDown());
  EXPECT_FALSE(policy_.ConnectionWanted());
}

}  // namespace
}  // namespace quellor::service
