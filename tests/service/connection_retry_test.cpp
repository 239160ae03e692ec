// The supervisor's retry through the connection owner: a retry whose
// attempt was canceled while it waited for its turn runs no tool, even
// though no disconnect came to cancel the gate's own turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "killswitch/nft_firewall.h"
#include "networkmanager/networkmanager.h"
#include "service/connection.h"
#include "service/supervised.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "networkmanager/release.h"

namespace quellor::service {
namespace {

// A connection owner over recorded tools, logged in with Amsterdam
// selected.
struct Rig {
  testsupport::TempDir temp{"quellor-retry"};
  const std::string dir = temp.path();
  testsupport::RecordingRunner runner;
  std::ostringstream log;
  LogSink sink{log};
  networkmanager::Release release{networkmanager::ReleaseFiles{dir + "/os-release", dir + "/redhat-release"}};
  std::unique_ptr<networkmanager::NetworkManager> nm;
  std::unique_ptr<killswitch::NftFirewall> firewall;
  std::unique_ptr<Protection> protection;
  std::unique_ptr<Store> store;
  std::unique_ptr<Connection> connection;
  accountsettings::QuellorServer amsterdam;

  Rig() {
    std::filesystem::create_directories(dir + "/templates");
    std::filesystem::create_directories(dir + "/connections");
    std::ofstream(dir + "/templates/openvpn.tmpl") << "openvpn {{.ServerName}} {{.ServerHost}}:{{.ServerPort}}\n";
    std::ofstream(dir + "/os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n";
    release = networkmanager::Release(networkmanager::ReleaseFiles{dir + "/os-release", dir + "/redhat-release"});
    nm = std::make_unique<networkmanager::NetworkManager>(
        runner, release, sink,
        networkmanager::Paths{dir + "/templates/", dir + "/connections/", dir + "/quellor_scintra.sh"},
        [](std::chrono::seconds) {});
    firewall = std::make_unique<killswitch::NftFirewall>(runner, dir + "/killswitch.nft");
    protection = std::make_unique<Protection>(*firewall, HostSource{}, sink);
    store = std::make_unique<Store>(dir + "/quellor_service.conf");
    amsterdam.Hostname = "ams.example";
    amsterdam.IP = "203.0.113.7";
    amsterdam.Name = "Amsterdam";
    EXPECT_TRUE(store->Change([&](Draft& d) {
                       d.properties.Username = "someone";
                       d.properties.Password = "secret";
                       d.properties.UserSettings.Vpn.Locations =
                           std::vector<accountsettings::QuellorServer>{amsterdam};
                       d.properties.ServerHostname = amsterdam.Hostname;
                       d.properties.Protocol = "openvpn160";
                     }).ok());
    connection = std::make_unique<Connection>(*store, *nm, *protection);
  }

  // The nmcli calls since the last Clear, without their arguments past
  // the verb.
  std::vector<std::string> nmcliVerbs() const {
    std::vector<std::string> verbs;
    for (const std::vector<std::string>& argv : runner.Calls()) {
      if (argv.empty() || argv[0] != "nmcli") continue;
      for (const std::string& word : argv) {
        if (word == "up" || word == "down" || word == "show") verbs.push_back(word);
      }
    }
    return verbs;
  }
};

TEST(ConnectionRetryTest, ARetryWhoseCancelCameBeforeItsTurnRunsNoTool) {
  Rig rig;
  testsupport::RecordingRunner& runner = rig.runner;
  Connection& connection = *rig.connection;
  const accountsettings::QuellorServer& amsterdam = rig.amsterdam;
  Selection selection;
  ASSERT_TRUE(connection.StoredSelection(selection).done());
  ASSERT_TRUE(connection.Connect(selection, process::CancelToken()).done());

  // Switching the kill switch on engages it for the wanted connection;
  // its load is held, and with it the gate's turn.
  runner.Clear();
  runner.Hold("nft -f");
  std::future<Outcome> switchedOn = std::async(std::launch::async, [&] { return connection.KillSwitchOn(); });
  ASSERT_TRUE(runner.WaitUntilHeld());
  const std::vector<std::string> before = runner.CommandLines();
  process::CancelToken attempt;
  std::future<Outcome> retried = std::async(std::launch::async, [&] {
    return connection.Reconnect({amsterdam.Hostname, "openvpn160"}, attempt);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the retry waits for its turn
  attempt.Cancel();
  runner.Release();
  EXPECT_TRUE(switchedOn.get().done());
  const Outcome outcome = retried.get();
  EXPECT_EQ(outcome.stop, Outcome::Stop::kToolFailed);
  EXPECT_EQ(outcome.run.err.message(), "canceled by a disconnect");
  EXPECT_EQ(runner.CommandLines(), before) << "the retry ran tools after its cancel";
}

// NetworkManager brings up no VPN connection that is active already: a
// dead one is taken down before the attempt, one found active and not
// known dead is kept, and one found half up is taken down and tried anew.
TEST(ConnectionRetryTest, AConnectionFoundActiveIsKeptOrReplaced) {
  struct Case {
    const char* name;
    bool replaceDead;
    bool upSaysActive;  // the first nmcli up answers "already active"
    const char* state;  // what nmcli show answers then
    std::vector<std::string> verbs;
    bool done;
  };
  const Case cases[] = {
      {"dead: down first, then up", true, false, "", {"down", "up"}, true},
      {"found active and alive: kept", false, true, "activated", {"up", "show"}, true},
      {"found half up: down, then up anew", false, true, "activating", {"up", "show", "down", "up"}, true},
      {"dead and still found active: down twice, then up", true, true, "", {"down", "up", "down", "up"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Selection selection;
    ASSERT_TRUE(rig.connection->StoredSelection(selection).done());
    ASSERT_TRUE(rig.connection->Connect(selection, process::CancelToken()).done());
    rig.runner.Clear();
    if (c.upSaysActive) {
      rig.runner.ScriptOnce("nmcli connection up",
                            {.exitStatus = 4, .stderrText = "Error: Connection activation failed: Connection "
                                                            "'Quellor' is already active\n"});
    }
    rig.runner.Script("nmcli -t", {.stdoutText = std::string("GENERAL.STATE:") + c.state + "\n"});
    const Outcome outcome = rig.connection->Reconnect({rig.amsterdam.Hostname, "openvpn160"},
                                                      process::CancelToken(), c.replaceDead);
    EXPECT_EQ(outcome.done(), c.done) << outcome.run.stderrText;
    EXPECT_EQ(rig.nmcliVerbs(), c.verbs);
  }
}

// The tunnel an attempt brought up is named by the active connection nmcli
// printed: the supervisor tells its end from that of the one it replaced.
TEST(ConnectionRetryTest, AnAttemptRecordsTheActiveConnectionItBroughtUp) {
  Rig rig;
  const std::string path = "/org/freedesktop/NetworkManager/ActiveConnection/5";
  rig.runner.Script("nmcli connection up",
                    {.stdoutText = "Connection successfully activated (D-Bus active path: " + path + ")\n"});
  SupervisedConnection supervised(*rig.connection);
  const Result<supervisor::Tunnel> up =
      supervised.Up({true, rig.amsterdam.Hostname, "openvpn160"}, false, process::CancelToken());
  ASSERT_TRUE(up.err.ok()) << up.err.message();
  EXPECT_EQ(up.value.instance, path);
}

}  // namespace
}  // namespace quellor::service
