// The connection manager: writes the NetworkManager profile "Quellor" from
// a template chosen by protocol, brings it up and down with nmcli, finds
// the default gateway, adds and removes host routes with ip, and starts and
// ends the scintra relay. Every tool runs through the given Runner; the
// relay's socket and its process are reached through a RelayHost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/log_sink.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "accountsettings/settings.h"
#include "networkmanager/dnsmanagement.h"
#include "networkmanager/release.h"
#include "process/runner.h"

namespace quellor::networkmanager {

// Directories end with a slash.
struct Paths {
  std::string templates = "/etc/quellor/templates/";
  std::string connections = "/etc/NetworkManager/system-connections/";
  std::string scintraScript = "/usr/sbin/quellor_scintra.sh";
  // Where the start script keeps the relay's files (its pid file among
  // them), and the program the relay runs.
  std::string relayRunDir = "/run/quellor/";
  std::string relayExecutable = "/usr/bin/stunnel4";
  // The host's resolver configuration, to tell whether NetworkManager writes it.
  std::string resolvConf = "/etc/resolv.conf";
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

// Whether nmcli up failed because the connection is active already
// (NetworkManager brings up no VPN connection twice).
bool AlreadyActive(const std::string& stderrText);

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
  // Loading the firewall rule that keeps the relay's port to root.
  std::chrono::milliseconds nft{std::chrono::seconds(5)};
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
  // Name servers of the user's choice by family, each a keyfile list
  // ("9.9.9.9;149.112.112.112;"), and whether they replace the VPN's
  // ("true" when there are any, else "false").
  std::string Dns4;
  std::string Dns6;
  std::string IgnoreAutoDns = "false";
  // "auto" when there are IPv6 name servers of the user's choice, which an
  // ignored IPv6 cannot carry; "ignore" otherwise.
  std::string Ipv6Method = "ignore";
};

// The name of the connection, of its profile file and its nmcli id.
inline constexpr const char* kConnectionName = "Quellor";
// Where the scintra relay listens on 127.0.0.1, and its process name.
inline constexpr std::int64_t kScintraLocalPort = 44194;
inline constexpr const char* kScintraProcessName = "quellor_scintra";

// The firewall table that lets only the sockets of the users that carry the
// tunnel (root, and the user OpenVPN switches to) connect to the relay's
// port, and the ruleset that (re)creates it.
inline constexpr const char* kRelayTable = "inet quellor_relay";
std::string RelayGuardRuleset(std::int64_t port, const std::vector<std::uint32_t>& tunnelUsers);

// What the relay needs of the system besides tool runs: its listening
// socket and the ending of its process. The service uses SystemRelayHost;
// tests substitute their own.
class RelayHost {
 public:
  virtual ~RelayHost() = default;
  // The socket listening on 127.0.0.1:`port` that every relay is handed,
  // kept from then on, so that between two relays no other user can take
  // the port. Called once the rule that keeps the port to root is loaded:
  // what queues on the socket before that could be anybody's.
  virtual Result<int> ListeningSocket(std::int64_t port) = 0;
  // Ends the relay the start script recorded in its pid file, once sure
  // the process is that relay (its executable, root's, its configuration):
  // also one an earlier run of the service left. Quiet when there is none.
  virtual void EndRelay() = 0;
  // The users whose sockets may connect to the relay: those the kill
  // switch lets reach the VPN server.
  virtual std::vector<std::uint32_t> TunnelUsers() = 0;
};

// Binds the relay's port at construction already (without listening, and
// without SO_REUSEADDR, so nobody can bind beside it) when it is free: the
// port is the service's from its start. A relay left by an earlier run of
// the service may hold it; the socket is then bound once that relay is
// ended.
class SystemRelayHost final : public RelayHost {
 public:
  SystemRelayHost(const Paths& paths, std::int64_t port);
  ~SystemRelayHost() override;
  SystemRelayHost(const SystemRelayHost&) = delete;
  SystemRelayHost& operator=(const SystemRelayHost&) = delete;
  Result<int> ListeningSocket(std::int64_t port) override;
  void EndRelay() override;
  std::vector<std::uint32_t> TunnelUsers() override;

 private:
  std::string runDir_;
  std::string executable_;
  Mutex mu_;
  int socket_ GUARDED_BY(mu_) = -1;
};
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
  process::RunResult run;
  bool relayNotStarted = false;
};

// The steps of a connect or disconnect take a cancel token (null: none):
// once it is canceled, the tool under way is killed and no further tool
// starts; each step then fails with "NAME: canceled".
class NetworkManager {
 public:
  // The lines "Using template ...", "Using commandline ..." and the tools'
  // failures go to `log`. Without `relay`, a SystemRelayHost over `paths`.
  NetworkManager(process::Runner& runner, networkmanager::Release release, LogSink& log, Paths paths = {},
                 Sleeper sleep = {}, ToolLimits limits = {}, RelayHost* relay = nullptr);

  // Writes the profile for `server` and `protocol` (any letter case) beside
  // the one in place; `serverPort` is used by pptp only. CommitProfile puts
  // it in place; dropping it leaves the old one. An internal error when the
  // template cannot be read or parsed: the installation is broken.
  // `nameServers`: the user's, canonical addresses (hostnet::NameServerTexts),
  // which then replace the VPN's; empty: the VPN's.
  Result<file::StagedFile> StageProfile(const std::string& username, const std::string& password,
                                        const std::string& protocol, const accountsettings::QuellorServer& server,
                                        std::int64_t serverPort, const std::vector<std::string>& nameServers = {});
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
                       const accountsettings::QuellorServer& server, std::int64_t serverPort);

  // The profile's file.
  std::string ProfilePath() const { return paths_.connections + kConnectionName; }

  // nmcli up of the connection; for a protocol through the relay, first the
  // relay (ending one still running) and around nmcli the host routes. Such
  // a connect fails without bringing the tunnel up when the relay does not
  // start or the gateway cannot be detected, and fails after it when the
  // host route to the server cannot be added: the relay's own traffic would
  // otherwise be routed into the tunnel.
  ConnectResult Connect(const accountsettings::QuellorServer& server, const std::string& protocol,
                        const process::CancelToken* cancel = nullptr);
  // nmcli down, the relay's host route, and with Relay::kEnd the relay.
  // The output is that of nmcli.
  process::RunResult Disconnect(const accountsettings::QuellorServer& server, const std::string& protocol,
                                 Relay relay, const process::CancelToken* cancel = nullptr);

  // Asks NetworkManager whether the connection is active and on which
  // interface and addresses. A connection NetworkManager does not know is
  // not active; the error says NetworkManager could not be asked.
  Result<LiveState> State();

  // Who hands the host's name look-ups their servers (AskDnsManagement).
  networkmanager::DnsManagement Resolver();

  // The first "default via A.B.C.D dev DEV" line of `ip route show`.
  Result<Gateway> DetectGateway(const process::CancelToken* cancel = nullptr);
  // The route commands (an added route replaces one of the same
  // destination); the output is that of ip.
  process::RunResult AddRoute(const std::string& destination, int prefix, const std::string& gw,
                               const std::string& dev, const process::CancelToken* cancel = nullptr);
  process::RunResult RemoveRoute(const std::string& destination, int prefix,
                                  const process::CancelToken* cancel = nullptr);

  // Starts the relay from 127.0.0.1:44194 to the server's IP at serverPort:
  // loads the rule that keeps the port to the tunnel's users, then hands
  // the script the socket already listening there. Fails without starting
  // anything when either cannot be had.
  Error StartScintra(const accountsettings::QuellorServer& server, std::int64_t serverPort,
                     const process::CancelToken* cancel = nullptr);
  // Ends the relay the service started (or an earlier run of it did), by
  // its PID; quiet when there is none. Other processes, whatever their
  // name, stay.
  void KillScintra();

  // "connection", or "con" on a legacy release; decided at construction.
  const std::string& CliConnectionWord() const { return cliConnection_; }

 private:
  process::RunResult runNmcli(const std::string& verb, std::chrono::milliseconds limit,
                               const process::CancelToken* cancel);
  process::RunResult runIp(const std::vector<std::string>& argv, const process::CancelToken* cancel);
  // The interface that holds `address` ("198.19.2.2/24"); empty if none.
  std::string interfaceHolding(const std::string& address);
  void logLine(const std::string& line);

  process::Runner& runner_;
  networkmanager::Release release_;
  LogSink& log_;
  Paths paths_;
  Sleeper sleep_;
  ToolLimits limits_;
  std::unique_ptr<RelayHost> ownRelay_;
  RelayHost& relay_;
  std::string cliConnection_;
};

}  // namespace quellor::networkmanager
