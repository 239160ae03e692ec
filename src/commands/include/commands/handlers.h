// The actions of quellor's commands: account (login, logout, refresh),
// connection (connect, disconnect, status), server and protocol selection
// (show, list, set), and the kill switch (show, on, off). Each prints its
// own messages and returns the error that decides the exit status. Two ways
// end the process from inside: a failed automatic login before connect and
// the server and protocol commands (status 1), and a hang-up, interrupt,
// quit or termination signal at the hidden password prompt (status 255).
//
// What they depend on is replaceable: the service client, the input
// descriptor, the output stream, the clock and how the process ends;
// Deps{} holds the production values. The command tree (cli/tree.h) binds
// each command to its handler.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "commandtree/invocation.h"
#include "common/error.h"
#include "serviceclient/serviceclient.h"

namespace quellor::commands {

struct Deps {
  serviceclient::ServiceClient client;
  int inFd = 0;
  std::ostream* out = nullptr;       // null: standard output
  std::function<void(int)> exit;     // empty: flush and end the process
  std::function<std::time_t()> now;  // empty: the system clock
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

  Error procLogin(commandtree::Invocation& ctx);
  Error procLogout(commandtree::Invocation& ctx);
  Error procRefresh(commandtree::Invocation& ctx);
  Error procConnect(commandtree::Invocation& ctx);
  Error procDisconnect(commandtree::Invocation& ctx);
  Error procStatus(commandtree::Invocation& ctx);

  Error procShowServer(commandtree::Invocation& ctx);
  Error procListServers(commandtree::Invocation& ctx);
  Error procSetServer(commandtree::Invocation& ctx);
  Error procShowProtocol(commandtree::Invocation& ctx);
  Error procListProtocols(commandtree::Invocation& ctx);
  Error procSetProtocol(commandtree::Invocation& ctx);

  Error procShowKillSwitch(commandtree::Invocation& ctx);
  Error procKillSwitchOn(commandtree::Invocation& ctx);
  Error procKillSwitchOff(commandtree::Invocation& ctx);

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

  void checkAuthState(commandtree::Invocation& ctx);
  Credentials getUserInfoInteractive(std::string username, std::string password);
  Result<std::string> interact(const std::string& prompt, bool hidden);
  Target getServerInfo(commandtree::Invocation& ctx);
  ServerInfo getServer();
  ServerInfo getDefaultServer();
  Result<std::string> getProtocol();
  Result<std::string> getDefaultProtocol();

  // Prints the numbered list of servers and returns it.
  Result<std::vector<settingsapi::LocationName>> listNumberedServers();
  Result<std::string> getServerByNumber();
  Result<std::string> getServerByString(const std::string& text);
  Error updateServer(const std::string& serverName);
  Result<std::vector<std::string>> listNumberedProtocols();
  Result<std::string> getProtocolByNumber();
  Result<std::string> getProtocolByString(const std::string& text);
  Error updateProtocol(const std::string& protocol);
  Error setKillSwitch(bool on);
  Result<std::int64_t> getSelectionByNumber();
  // Asks for a number and returns the index of the entry it names among
  // `count` listed ones (1 is the first).
  Result<std::size_t> pickListed(std::size_t count);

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
