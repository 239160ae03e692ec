// The command actions with what they depend on made replaceable: the
// service client, the input descriptor, the output stream, and how the
// process ends. The free functions of
// commands.h run them with the production values.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "commandtree/context.h"
#include "common/error.h"
#include "serviceclient/serviceclient.h"

namespace quellor::commands {

struct Deps {
  serviceclient::ServiceClient client;
  int inFd = 0;
  std::ostream* out = nullptr;                        // null: standard output
  std::function<void(int)> exit;                    // empty: flush and end the process
  std::function<std::time_t()> now;                 // empty: the system clock
};

// The one-line account of a connection state that `quellor status` prints,
// e.g. "Connected to Amsterdam (nl-ams.vpn.quellor.example) over openvpn160
// since 14:02:11, tunnel address 10.8.0.6"; times in local time, with the
// date when it is not the day of `now`.
std::string DescribeConnection(const localapi::ConnectionJson& state, std::time_t now);

// The line after it: the kill switch setting and whether its rules block
// traffic outside the VPN right now, e.g. "Kill switch: on, blocking
// traffic outside the VPN".
std::string DescribeKillSwitch(const localapi::ConnectionJson& state);

class Handlers {
 public:
  explicit Handlers(Deps deps);

  Error procLogin(commandtree::Context& ctx);
  Error procLogout(commandtree::Context& ctx);
  Error procRefresh(commandtree::Context& ctx);
  Error procConnect(commandtree::Context& ctx);
  Error procDisconnect(commandtree::Context& ctx);
  Error procStatus(commandtree::Context& ctx);

  Error procShowServer(commandtree::Context& ctx);
  Error procListServers(commandtree::Context& ctx);
  Error procSetServer(commandtree::Context& ctx);
  Error procShowProtocol(commandtree::Context& ctx);
  Error procListProtocols(commandtree::Context& ctx);
  Error procSetProtocol(commandtree::Context& ctx);

  Error procShowKillSwitch(commandtree::Context& ctx);
  Error procKillSwitchOn(commandtree::Context& ctx);
  Error procKillSwitchOff(commandtree::Context& ctx);

 private:
  struct Credentials {
    std::string username;
    std::string password;
    Error err;
  };
  struct ServerInfo {
    std::string name;
    std::string hostname;
    Error err;
  };
  struct Target {
    std::string server;
    std::string protocol;
    Error err;
  };
  struct Listing {
    std::vector<std::string> names;
    std::vector<std::string> hostnames;
    Error err;
  };

  void checkAuthState(commandtree::Context& ctx);
  Credentials getUserInfoInteractive(std::string username, std::string password);
  Result<std::string> interact(const std::string& prompt, bool hidden);
  Target getServerInfo(commandtree::Context& ctx);
  ServerInfo getServer();
  ServerInfo getDefaultServer();
  Result<std::string> getProtocol();
  Result<std::string> getDefaultProtocol();

  Listing listNumberedServers();
  Result<std::string> getServerByNumber();
  Result<std::string> getServerByString(const std::string& text);
  Error updateServer(const std::string& serverName);
  Result<std::vector<std::string>> listNumberedProtocols();
  Result<std::string> getProtocolByNumber();
  Result<std::string> getProtocolByString(const std::string& text);
  Error updateProtocol(const std::string& protocol);
  Error setKillSwitch(bool on);
  Result<std::int64_t> getSelectionByNumber();
  // Asks for a number and returns the listed entry it names (1 is the first).
  Result<std::string> pickListed(const std::vector<std::string>& listed);

  Error fail(const char* prefix, const Error& err);  // prints the failure line
  // Prints "Error: " and the message, or only the message when the
  // service could not be reached.
  Error failed(const Error& err);
  // Prints what the service refused and why, or that it could not be reached.
  Error refused(const serviceclient::ActionResult& r);
  // The error of a store call: its own, or the service's refusal.
  static Error installError(const serviceclient::ActionResult& r);
  void exit(int status);

  Deps deps_;
  std::ostream& out_;
};

}  // namespace quellor::commands
