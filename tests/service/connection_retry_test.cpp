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
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "networkmanager/release.h"

namespace quellor::service {
namespace {

TEST(ConnectionRetryTest, ARetryWhoseCancelCameBeforeItsTurnRunsNoTool) {
  testsupport::TempDir temp("quellor-retry");
  const std::string dir = temp.path();
  std::filesystem::create_directories(dir + "/templates");
  std::filesystem::create_directories(dir + "/connections");
  std::ofstream(dir + "/templates/openvpn.tmpl") << "openvpn {{.ServerName}} {{.ServerHost}}:{{.ServerPort}}\n";
  std::ofstream(dir + "/os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n";
  testsupport::RecordingRunner runner;
  std::ostringstream log;
  LogSink sink(log);
  networkmanager::Release release(networkmanager::ReleaseFiles{dir + "/os-release", dir + "/redhat-release"});
  networkmanager::NetworkManager nm(runner, release, sink,
                                    networkmanager::Paths{dir + "/templates/", dir + "/connections/",
                                                          dir + "/quellor_scintra.sh"},
                                    [](std::chrono::seconds) {});
  killswitch::NftFirewall firewall(runner, dir + "/killswitch.nft");
  Protection protection(firewall, {}, sink);
  Store store(dir + "/quellor_service.conf");
  accountsettings::QuellorServer amsterdam;
  amsterdam.Hostname = "ams.example";
  amsterdam.IP = "203.0.113.7";
  amsterdam.Name = "Amsterdam";
  ASSERT_TRUE(store.Change([&](Draft& d) {
                     d.properties.Username = "someone";
                     d.properties.Password = "secret";
                     d.properties.UserSettings.Vpn.Locations = std::vector<accountsettings::QuellorServer>{amsterdam};
                     d.properties.ServerHostname = amsterdam.Hostname;
                     d.properties.Protocol = "openvpn160";
                   }).ok());
  Connection connection(store, nm, protection);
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

}  // namespace
}  // namespace quellor::service
