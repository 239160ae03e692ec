// The server and protocol commands: show, list and set, by text or by the
// number of a listed entry; and the current choice as connect takes it:
// the chosen server (else the account's best-ranked) and protocol (else the
// first of the client's preference the account offers). A set while a
// connection is up says that the connection keeps what it came up with.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "commands/account.h"
#include "commands/console.h"
#include "commands/latency.h"
#include "commandtree/invocation.h"
#include "common/error.h"
#include "serviceclient/serviceclient.h"
#include "accountsettings/settings.h"

namespace quellor::commands {

class SelectionCommands {
 public:
  // Keeps references to all three, which must outlive it.
  SelectionCommands(Console& console, AccountCommands& account, LatencyCommands& latency)
      : console_(console), account_(account), latency_(latency) {}

  Error procShowServer(commandtree::Invocation& ctx);
  Error procListServers(commandtree::Invocation& ctx);
  Error procSetServer(commandtree::Invocation& ctx);
  Error procShowProtocol(commandtree::Invocation& ctx);
  Error procListProtocols(commandtree::Invocation& ctx);
  Error procSetProtocol(commandtree::Invocation& ctx);

  struct ServerInfo {
    std::string name;
    std::string hostname;
  };
  // The current server and protocol, or the account's defaults.
  Result<ServerInfo> getServer();
  Result<std::string> getProtocol();

  static constexpr char kServerNotFound[] = "Server not found.";
  static constexpr char kProtocolNotFound[] = "Protocol not found.";

 private:
  Result<ServerInfo> getDefaultServer();
  Result<std::string> getDefaultProtocol();

  // Prints the numbered list of servers and returns it.
  Result<std::vector<accountsettings::LocationName>> listNumberedServers();
  Result<std::string> getServerByNumber();
  // Fills `near` with the names that come close when nothing matches.
  Result<std::string> getServerByString(const std::string& text, std::vector<std::string>& near);
  Error updateServer(const std::string& serverName);
  Result<std::vector<std::string>> listNumberedProtocols();
  Result<std::string> getProtocolByNumber();
  Result<std::string> getProtocolByString(const std::string& text, std::vector<std::string>& near);
  Error updateProtocol(const std::string& protocol);
  // The error of a store call: its own, or the service's refusal.
  static Error installError(const serviceclient::ActionResult& r);
  // After a server or protocol set: the line that says a connection up
  // stays on its server until the next connect.
  void tellKeptUp(const std::string& chosen);

  Console& console_;
  AccountCommands& account_;
  LatencyCommands& latency_;
};

}  // namespace quellor::commands
