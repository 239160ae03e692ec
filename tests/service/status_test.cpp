// The connection's state put together from NetworkManager's word, the
// supervisor's status and the stored settings, at a moment of a fake clock.
#include <gtest/gtest.h>

#include <chrono>

#include "service/status.h"

namespace quellor::service {
namespace {

using namespace std::chrono_literals;
using supervisor::State;

const StatusMoment kNow{supervisor::TimePoint{} + 1000s, 1797418931};  // 2026-12-16T11:02:11Z
const supervisor::Target kAms{true, "ams.quellor.example", "openvpn160"};

properties::ServiceProperties stored() {
  properties::ServiceProperties p;
  accountsettings::QuellorServer ams;
  ams.Name = "Amsterdam";
  ams.Hostname = "ams.quellor.example";
  p.UserSettings.Vpn.Locations = std::vector{ams};
  p.ServerHostname = ams.Hostname;
  p.Protocol = "openvpn160";
  return p;
}

// What Connection::Status reports with NetworkManager saying `nmState`.
ConnectionStatus live(const std::string& nmState) {
  ConnectionStatus c;
  c.live.state = nmState;
  if (!nmState.empty()) {
    c.live.device = "tun0";
    c.live.addresses = {"10.8.0.6/24"};
    c.live.dnsServers = {"10.8.0.1"};
    c.target.server.Name = "Amsterdam";
    c.target.server.Hostname = "ams.quellor.example";
    c.target.protocol = "openvpn160";
  }
  return c;
}

supervisor::Status kept(State state, const supervisor::Target& target = kAms) {
  supervisor::Status s;
  s.state = state;
  s.target = target;
  return s;
}

supervisor::Status upSince(std::optional<supervisor::TimePoint> since, State state = State::kConnected) {
  supervisor::Status s = kept(state);
  s.up = true;
  s.since = since;
  s.tunnel = {"/ac/1", "tun0"};
  return s;
}

TEST(StatusTest, SupervisorAndNetworkManagerMakeOneState) {
  supervisor::Status retrying = kept(State::kReconnecting);
  retrying.attempt = 3;
  retrying.lastFailure = "timed out";
  retrying.nextAttempt = kNow.steady + 2200ms;
  struct Row {
    const char* name;
    ConnectionStatus connection;
    supervisor::Status kept;
    const char* state;
    const char* hostname;
    const char* since;
    const char* retry;
    const char* target;
  };
  const Row rows[] = {
      {"nothing up, nothing wanted", live(""), {}, "disconnected", "", "", "", "disconnected"},
      // 90.7 s ago reads as the second it began in.
      {"up and carrying", live("activated"), upSince(kNow.steady - 90700ms), "connected", "ams.quellor.example",
       "2026-12-16T11:00:41Z", "", "connected"},
      {"up since before the service started", live("activated"), upSince(std::nullopt), "connected",
       "ams.quellor.example", "", "", "connected"},
      {"up but stalled", live("activated"), upSince(kNow.steady - 5s, State::kReconnecting), "reconnecting",
       "ams.quellor.example", "", "", "connected"},
      // The supervisor has not heard of the drop yet; the target names the server.
      {"dropped, not yet heard of", live(""), upSince(kNow.steady - 5s), "reconnecting", "ams.quellor.example", "", "",
       "connected"},
      // 2.2 s ahead reads as the second after.
      {"retry scheduled", live(""), retrying, "reconnecting", "ams.quellor.example", "", "2026-12-16T11:02:14Z",
       "connected"},
      {"no network", live(""), kept(State::kWaitingForNetwork), "waiting for network", "ams.quellor.example", "", "",
       "connected"},
      {"taken down by the user", live("deactivating"), kept(State::kDisconnecting, {}), "disconnecting",
       "ams.quellor.example", "", "", "disconnected"},
      {"brought up by somebody else", live("activating"), {}, "connecting", "ams.quellor.example", "", "",
       "disconnected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const localapi::ConnectionJson state = ComposeStatus(row.connection, stored(), row.kept, kNow);
    EXPECT_EQ(state.State, row.state);
    EXPECT_EQ(state.Hostname, row.hostname);
    EXPECT_EQ(state.Server, *row.hostname ? "Amsterdam" : "");
    EXPECT_EQ(state.Since, row.since);
    EXPECT_EQ(state.Retry, row.retry);
    EXPECT_EQ(state.Target.State, row.target);
    EXPECT_EQ(state.Target.Server, row.kept.target.Connected ? "Amsterdam" : "");
    EXPECT_EQ(state.Attempt, row.kept.attempt);
    EXPECT_EQ(state.Failure, row.kept.lastFailure);
  }
}

TEST(StatusTest, TheTunnelAndTheKillSwitchAreReportedAsTheyAre) {
  properties::ServiceProperties settings = stored();
  settings.KillSwitch = true;
  settings.KillSwitchLan = true;
  ConnectionStatus connection = live("activated");
  connection.blocking = true;
  connection.wanted = true;
  localapi::ConnectionJson state = ComposeStatus(connection, settings, upSince(kNow.steady), kNow);
  EXPECT_EQ(state.Interface, "tun0");
  EXPECT_EQ(state.Addresses, std::vector<std::string>{"10.8.0.6/24"});
  EXPECT_EQ(state.Dns, std::vector<std::string>{"10.8.0.1"});
  EXPECT_TRUE(state.KillSwitch);
  EXPECT_TRUE(state.Blocking);
  EXPECT_TRUE(state.Wanted);
  EXPECT_EQ(state.Lan, "allow");

  // Nothing active: no interface, no addresses, an empty list of name servers.
  settings.KillSwitchLan = false;
  state = ComposeStatus(live(""), settings, {}, kNow);
  EXPECT_EQ(state.Interface, "");
  EXPECT_EQ(state.Addresses, std::vector<std::string>{});
  EXPECT_EQ(state.Dns, std::vector<std::string>{});
  EXPECT_EQ(state.Lan, "block");
}

// The selection the next connect uses is named while something is up that
// is not it; auto-connect is reported as set.
TEST(StatusTest, TheNextConnectIsNamedWhenItDiffersFromWhatIsUp) {
  properties::ServiceProperties settings = stored();
  accountsettings::QuellorServer fra;
  fra.Name = "Frankfurt";
  fra.Hostname = "fra.quellor.example";
  settings.UserSettings.Vpn.Locations->push_back(fra);
  settings.AutoConnect = true;
  struct Row {
    const char* name;
    const char* hostname;
    const char* protocol;
    const char* nm;
    const char* server;
    const char* nextProtocol;
  };
  const Row rows[] = {
      {"the same as the tunnel", "ams.quellor.example", "openvpn160", "activated", "", ""},
      {"another server", "fra.quellor.example", "openvpn160", "activated", "Frankfurt", "openvpn160"},
      {"another protocol", "ams.quellor.example", "openvpn256", "activated", "Amsterdam", "openvpn256"},
      {"a server the account lost", "gone.quellor.example", "openvpn160", "activated", "gone.quellor.example",
       "openvpn160"},
      {"nothing up", "fra.quellor.example", "openvpn160", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings.ServerHostname = row.hostname;
    settings.Protocol = row.protocol;
    const supervisor::Status supervised = *row.nm ? upSince(kNow.steady) : supervisor::Status{};
    const localapi::ConnectionJson state = ComposeStatus(live(row.nm), settings, supervised, kNow);
    EXPECT_EQ(state.Next.Server, row.server);
    EXPECT_EQ(state.Next.Protocol, row.nextProtocol);
    EXPECT_TRUE(state.Autoconnect);
  }
}

}  // namespace
}  // namespace quellor::service
