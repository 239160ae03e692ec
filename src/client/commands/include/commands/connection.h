// The connection commands: connect (to a server and protocol given by
// arguments, options or their variables, else the current choice), which
// stores the choice and brings the tunnel up; disconnect; pause and resume;
// and status, once
// or as a watch of every change until the service goes away or a signal
// ends it with status 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/account.h"
#include "commands/console.h"
#include "commands/latency.h"
#include "commands/selection.h"
#include "commands/settings.h"
#include "commandtree/invocation.h"
#include "common/error.h"
#include "localapi/connection.h"

namespace quellor::commands {

// A pause's length as the user writes it: one or more of a number with
// "h", "m" or "s" in that order ("90s", "5m", "1h30m"), in seconds; none
// for anything else or outside 1 minute to 24 hours.
std::optional<std::int64_t> ParseDuration(std::string_view text);

class ConnectionCommands {
 public:
  // Keeps references to all five, which must outlive it.
  ConnectionCommands(Console& console, AccountCommands& account, SelectionCommands& selection,
                     SettingsCommands& settings, LatencyCommands& latency)
      : console_(console), account_(account), selection_(selection), settings_(settings), latency_(latency) {}

  Error procConnect(commandtree::Invocation& ctx);
  Error procDisconnect(commandtree::Invocation& ctx);
  Error procPause(commandtree::Invocation& ctx);
  Error procResume(commandtree::Invocation& ctx);
  Error procStatus(commandtree::Invocation& ctx);

 private:
  struct Target {
    std::string server;
    std::string protocol;
    bool protocolGiven = false;  // by an argument, the option or its variable
  };
  Result<Target> getServerInfo(commandtree::Invocation& ctx);
  // Installs `t` and connects to it: connect's work once the target is
  // known.
  Error connectTo(const Target& t);
  // connect --fastest [PROTOCOL]: the location with the lowest round trip
  // among those that offer the protocol and answered.
  Error connectFastest(commandtree::Invocation& ctx);
  // Connect's own look-ups: the protocol given must be one the account
  // offers (in any case), and a server the service does not know gets the
  // names that come close.
  Error checkProtocolOffered(const std::string& protocol);
  Error noServerNamed(const std::string& name);
  // status --watch: the state, then every change, until the service goes
  // away (an error) or a signal ends the process with status 0.
  Error watchStatus(bool json);
  // The lines of DescribeStatus at the console's time.
  void printStatus(const localapi::ConnectionJson& state);

  Console& console_;
  AccountCommands& account_;
  SelectionCommands& selection_;
  SettingsCommands& settings_;
  LatencyCommands& latency_;
};

}  // namespace quellor::commands
