// The connection manager: writes the NetworkManager profile "Quellor" from
// a template chosen by protocol, brings it up and down with nmcli, finds
// the default gateway, adds and removes host routes with ip, and starts and
// ends the scintra relay. Every tool runs through the given Runner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/log_sink.h"
#include "settingsapi/settings.h"
#include "sysutils/release.h"
#include "sysutils/runner.h"

namespace quellor::networkmanager {

// Directories end with a slash.
struct Paths {
  std::string templates = "/etc/quellor/templates/";
  std::string connections = "/etc/NetworkManager/system-connections/";
  std::string scintraScript = "/usr/sbin/quellor_scintra.sh";
};

// NetworkManager's own account of the connection "Quellor".
struct LiveState {
  // NetworkManager's state word for the active connection: "activated",
  // "activating", "deactivating"; empty when it is not active.
  std::string state;
  std::string device;                  // the tunnel's interface, e.g. tun0
  std::vector<std::string> addresses;  // IPv4, then IPv6, with prefix length
  std::vector<std::string> dnsServers;  // the name servers the VPN gave, IPv4 then IPv6
};

// Why a tool failed, in its own words: the first line of its standard
// error that says something (not a hint to look elsewhere), without an
// "Error: " in front. Empty when it wrote nothing of the kind.
std::string FailureReason(const std::string& stderrText);

// The active connection's D-Bus path in what nmcli up printed
// ("... (D-Bus active path: /org/freedesktop/NetworkManager/ActiveConnection/5)");
// empty when it printed none.
std::string ActivePath(const std::string& upOutput);

// The system's default route: the next hop and the interface it leaves by.
struct Gateway {
  std::string gateway;
  std::string device;
};

using Sleeper = std::function<void(std::chrono::seconds)>;

// How long each tool may run before it is killed with its process group and
// its step fails with "NAME: no answer in N s".
struct ToolLimits {
  // Every template gives NetworkManager 15 s (timeout=15) to activate the
  // tunnel; nmcli's own round trips and a slow secret agent come on top.
  std::chrono::milliseconds up{std::chrono::seconds(60)};
  std::chrono::milliseconds down{std::chrono::seconds(10)};
  // Reading the new profile; the install call waits for it.
  std::chrono::milliseconds load{std::chrono::seconds(10)};
  // nmcli's answer about the connection's state (GET /connect).
  std::chrono::milliseconds show{std::chrono::seconds(10)};
  std::chrono::milliseconds ip{std::chrono::seconds(5)};
  std::chrono::milliseconds killall{std::chrono::seconds(5)};
  // The start script waits up to 5 s for the relay to write its pid file
  // after starting it.
  std::chrono::milliseconds relayStart{std::chrono::seconds(15)};
};

// The record a profile template receives; fields are named {{.Username}}
// and so on.
struct ConnectionSettings {
  std::string Username;
  std::string Password;
  std::string ServerName;
  std::string ServerHost;
  std::int64_t ServerPort = 0;
  std::string UUID;
  std::int64_t Timestamp = 0;
};

// The name of the connection, of its profile file and its nmcli id.
inline constexpr const char* kConnectionName = "Quellor";
// Where the scintra relay listens on 127.0.0.1, and its process name.
inline constexpr std::int64_t kScintraLocalPort = 44194;
inline constexpr const char* kScintraProcessName = "quellor_scintra";
// The server's port the relay carries the tunnel to.
inline constexpr std::int64_t kScintraServerPort = 443;

// How a protocol's tunnel reaches the VPN server's address: the transport
// and port there (for scintra the relay's), whether its data also travels
// as GRE (pptp), and the device it comes up on: the name the profile gives
// it, or a pattern where the profile cannot name it (pppd numbers its own).
struct TunnelTraffic {
  bool tcp;
  std::int64_t port;
  bool gre;
  const char* devicePattern;
};
// The traffic of `protocol` in any letter case; the pptp row for a protocol
// of no other row, as StageProfile does.
TunnelTraffic ServerTraffic(const std::string& protocol);

// The device name patterns of every protocol, each once.
std::vector<std::string> TunnelDevicePatterns();

// Whether the tunnel of `protocol` (compared exactly) runs through the local
// relay, which Connect starts and Disconnect may end.
bool UsesRelay(const std::string& protocol);

// Whether a disconnect ends the relay as well.
enum class Relay { kKeep, kEnd };

// What a connect came to: the outputs of the step that failed (or of
// nmcli up), and whether that step was starting the relay, in which case
// no tunnel was tried.
struct ConnectResult {
  sysutils::RunResult run;
  bool relayNotStarted = false;
};

// The steps of a connect or disconnect take a cancel token (null: none):
// once it is canceled, the tool under way is killed and no further tool
// starts; each step then fails with "NAME: canceled".
class NetworkManager {
 public:
  // The lines "Using template ...", "Using commandline ..." and the tools'
  // failures go to `log`.
  NetworkManager(sysutils::Runner& runner, sysutils::Release release, LogSink& log, Paths paths = {},
                 Sleeper sleep = {}, ToolLimits limits = {});

  // Writes the profile for `server` and `protocol` (any letter case) beside
  // the one in place; `serverPort` is used by pptp only. CommitProfile puts
  // it in place; dropping it leaves the old one. An internal error when the
  // template cannot be read or parsed: the installation is broken.
  Result<file::StagedFile> StageProfile(const std::string& username, const std::string& password,
                                        const std::string& protocol, const settingsapi::QuellorServer& server,
                                        std::int64_t serverPort);
  // Puts a staged profile in place, then has NetworkManager load it and
  // waits until it has.
  Error CommitProfile(file::StagedFile& staged);
  // Puts a staged profile in place without loading it: NetworkManager ends
  // an active connection whose profile it loads anew, so the file waits
  // until LoadProfile, before the next connect.
  Error PlaceProfile(file::StagedFile& staged) { return staged.Commit(); }
  // Has NetworkManager load the profile in place and waits until it has.
  void LoadProfile();
  // StageProfile, then CommitProfile.
  Error GenerateConfig(const std::string& username, const std::string& password, const std::string& protocol,
                       const settingsapi::QuellorServer& server, std::int64_t serverPort);

  // The profile's file.
  std::string ProfilePath() const { return paths_.connections + kConnectionName; }

  // nmcli up of the connection; for a protocol through the relay, first the
  // relay (ending one still running) and around nmcli the host routes. Such
  // a connect fails without bringing the tunnel up when the relay does not
  // start or the gateway cannot be detected, and fails after it when the
  // host route to the server cannot be added: the relay's own traffic would
  // otherwise be routed into the tunnel.
  ConnectResult Connect(const settingsapi::QuellorServer& server, const std::string& protocol,
                        const sysutils::CancelToken* cancel = nullptr);
  // nmcli down, the relay's host route, and with Relay::kEnd the relay.
  // The output is that of nmcli.
  sysutils::RunResult Disconnect(const settingsapi::QuellorServer& server, const std::string& protocol,
                                 Relay relay, const sysutils::CancelToken* cancel = nullptr);

  // Asks NetworkManager whether the connection is active and on which
  // interface and addresses. A connection NetworkManager does not know is
  // not active; the error says NetworkManager could not be asked.
  Result<LiveState> State();

  // The first "default via A.B.C.D dev DEV" line of `ip route show`.
  Result<Gateway> DetectGateway(const sysutils::CancelToken* cancel = nullptr);
  // The route commands (an added route replaces one of the same
  // destination); the output is that of ip.
  sysutils::RunResult AddRoute(const std::string& destination, int prefix, const std::string& gw,
                               const std::string& dev, const sysutils::CancelToken* cancel = nullptr);
  sysutils::RunResult RemoveRoute(const std::string& destination, int prefix,
                                  const sysutils::CancelToken* cancel = nullptr);

  // Starts the relay from 127.0.0.1:44194 to the server's IP at serverPort.
  Error StartScintra(const settingsapi::QuellorServer& server, std::int64_t serverPort,
                     const sysutils::CancelToken* cancel = nullptr);
  // Ends every running relay; quiet when there is none.
  void KillScintra(const sysutils::CancelToken* cancel = nullptr);

  // "connection", or "con" on a legacy release; decided at construction.
  const std::string& CliConnectionWord() const { return cliConnection_; }

 private:
  sysutils::RunResult runNmcli(const std::string& verb, std::chrono::milliseconds limit,
                               const sysutils::CancelToken* cancel);
  sysutils::RunResult runIp(const std::vector<std::string>& argv, const sysutils::CancelToken* cancel);
  // The interface that holds `address` ("198.19.2.2/24"); empty if none.
  std::string interfaceHolding(const std::string& address);
  void logLine(const std::string& line);

  sysutils::Runner& runner_;
  sysutils::Release release_;
  LogSink& log_;
  Paths paths_;
  Sleeper sleep_;
  ToolLimits limits_;
  std::string cliConnection_;
};

}  // namespace quellor::networkmanager
