// The connection manager: writes the NetworkManager profile "Quellor" from
// a template chosen by protocol, brings it up and down with nmcli, finds
// the default gateway, adds and removes host routes with ip, and starts and
// ends the scintra relay. Every tool runs through the given Runner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/error.h"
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

struct ToolOutput {
  std::string out;
  std::string err;
  Error error;
};

struct Gateway {
  std::string gateway;
  std::string device;
  Error err;
};

// A template that cannot be read or parsed. The HTTP layer answers it with
// 500; nothing has been written.
class TemplateFault : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Sleeper = std::function<void(std::chrono::seconds)>;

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
// The protocol whose tunnel runs through the local relay; compared exactly.
inline constexpr const char* kScintraProtocol = "scintra";
// Where the scintra relay listens on 127.0.0.1, and its process name.
inline constexpr std::int64_t kScintraLocalPort = 44194;
inline constexpr const char* kScintraProcessName = "quellor_scintra";

class NetworkManager {
 public:
  NetworkManager(sysutils::Runner& runner, sysutils::Release release, Paths paths = {}, Sleeper sleep = {});

  // Writes the profile for `server` and `protocol` (any letter case), then
  // asks NetworkManager to reload it. `serverPort` is used by pptp only.
  // `beforeReplace`, when given, runs once the new profile is on disk
  // beside the old one; its error keeps the old profile and is returned.
  // Throws TemplateFault when the template cannot be read or parsed.
  Error GenerateConfig(const std::string& username, const std::string& password, const std::string& protocol,
                       const settingsapi::QuellorServer& server, std::int64_t serverPort,
                       const std::function<Error()>& beforeReplace = {});

  // The profile's file.
  std::string ProfilePath() const { return paths_.connections + kConnectionName; }

  // nmcli up/down of the connection; for "scintra" also the host routes.
  ToolOutput Connect(const settingsapi::QuellorServer& server, const std::string& protocol);
  ToolOutput Disconnect(const settingsapi::QuellorServer& server, const std::string& protocol);

  // The first "default via A.B.C.D dev DEV" line of `ip route show`.
  Gateway DetectGateway();
  Error AddRoute(const std::string& destination, int prefix, const std::string& gw, const std::string& dev);
  Error RemoveRoute(const std::string& destination, int prefix);

  // Starts the relay from 127.0.0.1:44194 to the server's IP at serverPort.
  Error StartScintra(const settingsapi::QuellorServer& server, std::int64_t serverPort);
  // Ends every running relay; quiet when there is none.
  void KillScintra();

  // "connection", or "con" on a legacy release; decided at construction.
  const std::string& CliConnectionWord() const { return cliConnection_; }

 private:
  ToolOutput runNmcli(const std::string& verb);
  Error runIp(const std::vector<std::string>& argv);

  sysutils::Runner& runner_;
  sysutils::Release release_;
  Paths paths_;
  Sleeper sleep_;
  std::string cliConnection_;
};

}  // namespace quellor::networkmanager
