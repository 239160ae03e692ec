// The round trips to the servers as the service measures them: `server
// list --latency [--sort latency|name] [--json]`, the fastest location for
// `connect --fastest`, and the warning line before a server that answered
// nothing in its last measure is set or connected to. Names from the
// account settings reach the terminal escaped.
#pragma once

#include <string>

#include "commands/account.h"
#include "commands/console.h"
#include "commandtree/invocation.h"
#include "common/error.h"

namespace quellor::commands {

class LatencyCommands {
 public:
  // Keeps references to both, which must outlive it.
  LatencyCommands(Console& console, AccountCommands& account) : console_(console), account_(account) {}

  // `server list` with round trips, in the list's order or sorted.
  Error ListLatency(commandtree::Invocation& ctx);

  // The location with the lowest round trip among those that offer
  // `protocol` and answered, measured now where the measure is stale.
  struct Fastest {
    std::string name;
    std::string hostname;
    long long ms = 0;
  };
  Result<Fastest> FindFastest(const std::string& protocol);

  // Whether `text` names a location (as server set and connect look it
  // up), by the last measures; false when the service cannot say.
  bool NamesLocation(const std::string& text);

  // "Warning: NAME (ADDRESS) did not answer N s ago" when `server` gave
  // no answer in its last measure; nothing otherwise.
  void WarnIfDead(const std::string& server);

 private:
  Console& console_;
  AccountCommands& account_;
};

}  // namespace quellor::commands
