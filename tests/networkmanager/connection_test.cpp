// Connect, Disconnect, gateway detection, routes and the relay, checked by
// the exact commands they run.
#include <gtest/gtest.h>

#include "fixture.h"

namespace quellor::networkmanager {
namespace {

using Lines = std::vector<std::string>;

const char* kRoutes = "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n"
                      "192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.20\n";

// What a scintra connect runs first: the relay, ended and started anew
// behind the rule that keeps its port to root.
const char* const kRelayStart[] = {"end relay", "nft -f -", "/usr/sbin/quellor_scintra.sh 44194 203.0.113.7 443"};

class ConnectionTest : public NetworkManagerFixture {};

TEST_F(ConnectionTest, CommandsPerProtocolAndRelease) {
  struct Case {
    std::string protocol;
    bool legacy;
    Lines connect, disconnect;
  } cases[] = {
      {"pptp", false, {"nmcli connection up id Quellor"}, {"nmcli connection down id Quellor"}},
      {"openvpn160", false, {"nmcli connection up id Quellor"}, {"nmcli connection down id Quellor"}},
      {"openvpn256", true, {"nmcli con up id Quellor"}, {"nmcli con down id Quellor"}},
      {"Scintra", false, {"nmcli connection up id Quellor"}, {"nmcli connection down id Quellor"}},
      {"scintra",
       false,
       {"end relay", "nft -f -", "/usr/sbin/quellor_scintra.sh 44194 203.0.113.7 443", "ip route show", "nmcli connection up id Quellor", "sleep 1",
        "ip route replace 203.0.113.7/32 via 192.168.1.1 dev eth0", "ip route del 127.0.0.1/32"},
       {"nmcli connection down id Quellor", "ip route del 203.0.113.7/32", "end relay"}},
      {"scintra",
       true,
       {"end relay", "nft -f -", "/usr/sbin/quellor_scintra.sh 44194 203.0.113.7 443", "ip route show", "nmcli con up id Quellor", "sleep 1", "ip route replace 203.0.113.7/32 via 192.168.1.1 dev eth0",
        "ip route del 127.0.0.1/32"},
       {"nmcli con down id Quellor", "ip route del 203.0.113.7/32", "end relay"}},
  };
  runner.Script("ip route show", {.stdoutText = kRoutes});
  runner.Script("nmcli", {.stdoutText = "Connection successfully activated\n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + (c.legacy ? " legacy" : ""));
    setLegacy(c.legacy);
    auto nm = make();
    EXPECT_EQ(nm.CliConnectionWord(), c.legacy ? "con" : "connection");
    runner.Clear();
    takeLog();
    auto up = nm.Connect(server, c.protocol).run;
    std::string log = takeLog();
    EXPECT_TRUE(up.err.ok());
    EXPECT_EQ(up.stdoutText, "Connection successfully activated\n");
    EXPECT_EQ(runner.CommandLines(), c.connect);
    EXPECT_EQ(log, "Using commandline /usr/bin/nmcli " + nm.CliConnectionWord() + " up id Quellor\n");

    runner.Clear();
    auto down = nm.Disconnect(server, c.protocol, Relay::kEnd);
    EXPECT_TRUE(down.err.ok());
    EXPECT_EQ(runner.CommandLines(), c.disconnect);
  }
}

TEST_F(ConnectionTest, ToolFailuresReachTheCallerWithBothOutputs) {
  struct Case {
    testsupport::Answer answer;
    std::string error, commandLine;
  } cases[] = {
      {{.exitStatus = 4,
        .stdoutText = "partial\n",
        .stderrText = "Error: Connection activation failed: No valid secrets\n"},
       "exit status 4",
       "/usr/bin/nmcli"},
      {{.stdoutText = "partial\n",
        .stderrText = "Error: Connection activation failed: No valid secrets\n",
        .signal = 9},
       "signal: killed",
       "/usr/bin/nmcli"},
      {{.notFound = true}, "exec: \"nmcli\": executable file not found in $PATH", "nmcli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    runner.Script("nmcli", c.answer);
    auto nm = make();
    takeLog();
    auto up = nm.Connect(server, "openvpn256").run;
    EXPECT_EQ(takeLog(), "Using commandline " + c.commandLine + " connection up id Quellor\n" + c.error + "\n");
    EXPECT_EQ(up.err.message(), c.error);
    EXPECT_EQ(up.stdoutText, c.answer.stdoutText);
    EXPECT_EQ(up.stderrText, c.answer.stderrText);

    auto down = nm.Disconnect(server, "openvpn256", Relay::kKeep);
    EXPECT_EQ(down.err.message(), c.error);
    EXPECT_EQ(down.stderrText, c.answer.stderrText);
  }
}

TEST_F(ConnectionTest, ScintraWithFailingUpWaitsButTouchesNoRoute) {
  runner.Script("ip route show", {.stdoutText = kRoutes});
  runner.Script("nmcli", {.exitStatus = 4, .stderrText = "Error: timed out\n"});
  auto nm = make();
  auto up = nm.Connect(server, "scintra");
  EXPECT_EQ(up.run.err.message(), "exit status 4");
  EXPECT_FALSE(up.relayNotStarted);
  EXPECT_EQ(runner.CommandLines(), (Lines{"end relay", "nft -f -", "/usr/sbin/quellor_scintra.sh 44194 203.0.113.7 443",
                                          "ip route show", "nmcli connection up id Quellor", "sleep 1"}));

  // A relay that does not start: no tunnel is tried.
  runner.Clear();
  runner.Script("/usr/sbin/quellor_scintra.sh", {.exitStatus = 1});
  up = nm.Connect(server, "scintra");
  EXPECT_EQ(up.run.err.message(), "exit status 1");
  EXPECT_TRUE(up.relayNotStarted);
  EXPECT_EQ(runner.CommandLines(),
            (Lines{"end relay", "nft -f -", "/usr/sbin/quellor_scintra.sh 44194 203.0.113.7 443"}));
}

TEST_F(ConnectionTest, ScintraDisconnectRemovesTheRouteAfterAFailedDownAndLogsRouteErrors) {
  runner.Script("nmcli", {.exitStatus = 10, .stderrText = "Error: 'Quellor' is not an active connection.\n"});
  runner.Script("ip route del",
                {.exitStatus = 2, .stdoutText = "", .stderrText = "RTNETLINK answers: No such process\n"});
  auto nm = make();
  takeLog();
  auto down = nm.Disconnect(server, "scintra", Relay::kKeep);
  std::string log = takeLog();
  EXPECT_EQ(down.err.message(), "exit status 10");
  EXPECT_EQ(down.stderrText, "Error: 'Quellor' is not an active connection.\n");
  EXPECT_EQ(runner.CommandLines(), (Lines{"nmcli connection down id Quellor", "ip route del 203.0.113.7/32"}));
  EXPECT_EQ(log,
            "Using commandline /usr/bin/nmcli connection down id Quellor\nexit status 10\n"
            "Error: exit status 2\nOutput: \n");
}

// Without the host route the relay's own traffic would be routed into the
// tunnel: a scintra connect that cannot add it fails, with the reason.
TEST_F(ConnectionTest, ScintraConnectFailsWithoutGatewayOrHostRoute) {
  struct Case {
    std::string name;
    testsupport::Answer routes, add;
    std::string error, stderrText;
    Lines commands;
  } cases[] = {
      {"no default route",
       {.stdoutText = "default dev ppp0 scope link\n"},
       {},
       "Unable to detect gateway",
       "",
       {kRelayStart[0], kRelayStart[1], kRelayStart[2], "ip route show"}},
      {"ip route show fails",
       {.exitStatus = 1},
       {},
       "Unable to detect gateway",
       "",
       {kRelayStart[0], kRelayStart[1], kRelayStart[2], "ip route show"}},
      {"route refused",
       {.stdoutText = kRoutes},
       {.exitStatus = 2, .stderrText = "Error: Nexthop has invalid gateway.\n"},
       "Unable to add the host route to 203.0.113.7: exit status 2",
       "Error: Nexthop has invalid gateway.\n",
       {kRelayStart[0], kRelayStart[1], kRelayStart[2], "ip route show", "nmcli connection up id Quellor", "sleep 1",
        "ip route replace 203.0.113.7/32 via 192.168.1.1 dev eth0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner.Clear();
    runner.Script("ip route show", c.routes);
    runner.Script("ip route replace", c.add);
    auto nm = make();
    auto up = nm.Connect(server, "scintra").run;
    EXPECT_EQ(up.err.message(), c.error);
    EXPECT_EQ(up.stderrText, c.stderrText);
    EXPECT_EQ(runner.CommandLines(), c.commands);
  }
  // Other protocols do not depend on the gateway: it is not even asked.
  runner.Clear();
  runner.Script("ip route show", {.exitStatus = 1});
  auto up = make().Connect(server, "openvpn256").run;
  EXPECT_TRUE(up.err.ok());
  EXPECT_EQ(runner.CommandLines(), (Lines{"nmcli connection up id Quellor"}));
}

// Every tool runs with a time limit from the one table, named as its
// errors call it; a connect's steps all run under its cancel token.
TEST_F(ConnectionTest, EveryToolRunsWithItsLimitAndTheCallersToken) {
  runner.Script("ip route show", {.stdoutText = kRoutes});
  ToolLimits limits;
  auto nm = make();
  process::CancelToken cancel;
  (void)nm.Connect(server, "scintra", &cancel);
  (void)nm.Disconnect(server, "scintra", Relay::kKeep, &cancel);
  std::ofstream(dir + "/templates/openvpn256.tmpl") << "[connection]\nid={{.ServerName}}\n";
  (void)nm.GenerateConfig("ann", "pw", "openvpn256", server, 0);
  const struct {
    std::string name;
    std::chrono::milliseconds limit;
    bool cancelable;
  } expected[] = {
      {"nft -f -", limits.nft, true},
      {"/usr/sbin/quellor_scintra.sh", limits.relayStart, true},
      {"ip route show", limits.ip, true},
      {"nmcli connection up", limits.up, true},
      {"ip route replace", limits.ip, true},
      {"ip route del", limits.ip, true},
      {"nmcli connection down", limits.down, true},
      {"ip route del", limits.ip, true},
      {"nmcli connection load", limits.load, false},
  };
  auto options = runner.Options();
  ASSERT_EQ(options.size(), std::size(expected));
  for (size_t i = 0; i < options.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(options[i].name, expected[i].name);
    EXPECT_EQ(options[i].limit, expected[i].limit);
    EXPECT_EQ(options[i].cancel == &cancel, expected[i].cancelable);
  }
  // The up command outlasts the profiles' own activation timeout.
  EXPECT_GT(limits.up, std::chrono::seconds(15));
}

TEST_F(ConnectionTest, DetectGatewayTakesTheFirstDefaultRouteWithGatewayAndNumberedDevice) {
  struct Case {
    std::string routes, gateway, device;
  } cases[] = {
      {"10.0.0.0/8 dev tun0 scope link\n192.168.1.0/24 dev eth0 scope link\n"
       "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n",
       "192.168.1.1", "eth0"},
      {"default via 10.0.0.1 dev wlp2s0 metric 600\ndefault via 192.168.1.1 dev eth0\n", "10.0.0.1", "wlp2s0"},
      {"default dev tun0 scope link\ndefault via 198.18.0.1 dev enp0s31f6 proto static\n", "198.18.0.1",
       "enp0s31f6"},
      {"default via 192.168.1.1 dev eth0.100", "192.168.1.1", "eth0"},
      {"default dev ppp0 scope link\n", "", ""},
      {"default via 192.168.1.1 dev br-lan\n", "", ""},
      {" default via 192.168.1.1 dev eth0\n", "", ""},
      {"default via fe80::1 dev eth0\n", "", ""},
      {"", "", ""},
  };
  auto nm = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routes);
    runner.Script("ip route show", {.stdoutText = c.routes});
    auto gw = nm.DetectGateway();
    EXPECT_EQ(gw.value.gateway, c.gateway);
    EXPECT_EQ(gw.value.device, c.device);
    EXPECT_EQ(gw.err.message(), c.gateway.empty() ? "Unable to detect gateway" : "");
  }
  // A failing `ip` is the same error, whatever it printed.
  runner.Script("ip route show", {.exitStatus = 1, .stdoutText = "default via 192.168.1.1 dev eth0\n"});
  auto gw = nm.DetectGateway();
  EXPECT_EQ(gw.err.message(), "Unable to detect gateway");
  EXPECT_EQ(gw.value.gateway, "");
}

TEST_F(ConnectionTest, StateNamesTheInterfaceThatHoldsTheFirstAddress) {
  struct Case {
    std::string addresses, device;
  } cases[] = {
      {"2: eth0    inet 192.0.2.10/24 brd 192.0.2.255 scope global eth0\\ x\n"
       "7: tun0    inet 10.8.0.6/24 brd 10.8.0.255 scope global tun0\\ x\n",
       "tun0"},
      // A link of a pair is named without its peer.
      {"9: veth0@if5    inet 10.8.0.6/24 scope global veth0\n", "veth0"},
      {"4: tun1\tinet6 10.8.0.6/24 scope global\n", "tun1"},
      // The whole address with its prefix, not a prefix of it.
      {"3: tun0    inet 10.8.0.60/24 scope global tun0\n", ""},
      {"3: tun0    inet 10.8.0.6/16 scope global tun0\n", ""},
      {"3: tun0    link/ether 10.8.0.6/24\n", ""},
      {"3: tun0    inet4 10.8.0.6/24\n", ""},
      {"x: tun0    inet 10.8.0.6/24\n", ""},
      {"3:tun0    inet 10.8.0.6/24\n", ""},
      {"3: tun0    inet\n", ""},
      {" 3: tun0    inet 10.8.0.6/24\n", ""},
  };
  runner.Script("nmcli", {.stdoutText = "GENERAL.STATE:activated\nIP4.ADDRESS[1]:10.8.0.6/24\n"});
  auto nm = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses);
    runner.Script("ip -o address show", {.stdoutText = c.addresses});
    auto live = nm.State();
    ASSERT_TRUE(live.err.ok());
    EXPECT_EQ(live.value.state, "activated");
    EXPECT_EQ(live.value.device, c.device);
  }
}

TEST_F(ConnectionTest, RelayStartAndStop) {
  auto nm = make();
  accountsettings::QuellorServer v6 = server;
  v6.IP = "2001:db8::7";
  takeLog();
  EXPECT_TRUE(nm.StartScintra(server, 443).ok());
  EXPECT_TRUE(nm.StartScintra(v6, 8443).ok());
  nm.KillScintra();
  EXPECT_EQ(takeLog(), "");
  EXPECT_EQ(runner.CommandLines(), (Lines{"nft -f -", "/usr/sbin/quellor_scintra.sh 44194 203.0.113.7 443", "nft -f -",
                                          "/usr/sbin/quellor_scintra.sh 44194 2001:db8::7 8443", "end relay"}));
  // nft is given the rule on its input; the script, the socket on the
  // relay's port.
  auto options = runner.Options();
  EXPECT_EQ(runner.Inputs()[0], RelayGuardRuleset(kScintraLocalPort, relayHost.TunnelUsers()));
  EXPECT_EQ(options[0].listeningSocket, -1);
  EXPECT_EQ(options[1].listeningSocket, testsupport::FakeRelayHost::kSocket);
  EXPECT_EQ(relayHost.lastPort, kScintraLocalPort);

  // A failed start is logged with what the script said and returned.
  runner.Script("/usr/sbin/quellor_scintra.sh", {.exitStatus = 1, .stderrText = "cannot listen\n(98)\n"});
  takeLog();
  EXPECT_EQ(nm.StartScintra(server, 443).message(), "exit status 1");
  EXPECT_EQ(takeLog(), "exit status 1\ncannot listen\\n(98)\n");

  // Without the rule, or without the socket, the relay does not start.
  runner.Clear();
  runner.ScriptOnce("nft", {.exitStatus = 1, .stderrText = "Error: Could not process rule: No such file or directory\n"});
  Error err = nm.StartScintra(server, 443);
  EXPECT_EQ(err.message(), "Unable to guard the relay's port: exit status 1: Could not process rule: No such file or directory");
  relayHost.socketError = Error::IOError("Unable to listen on 127.0.0.1:44194 for the relay: Address already in use");
  EXPECT_EQ(nm.StartScintra(server, 443).message(), relayHost.socketError.message());
  EXPECT_EQ(runner.CommandLines(), (Lines{"nft -f -", "nft -f -"}));
  EXPECT_EQ(takeLog(), err.message() + "\n" + relayHost.socketError.message() + "\n");
}

// Only the tunnel's users' sockets may connect to the relay's port;
// everybody else's connection is reset at once.
TEST(RelayGuard, ReplacesItsOwnTableWithOneRuleForThePort) {
  EXPECT_EQ(RelayGuardRuleset(44194, {0, 102}),
            "table inet quellor_relay {}\n"
            "delete table inet quellor_relay\n"
            "table inet quellor_relay {\n"
            "  chain output {\n"
            "    type filter hook output priority filter; policy accept;\n"
            "    ip daddr 127.0.0.1 tcp dport 44194 meta skuid != { 0, 102 } reject with tcp reset\n"
            "  }\n"
            "}\n");
}

}  // namespace
}  // namespace quellor::networkmanager
