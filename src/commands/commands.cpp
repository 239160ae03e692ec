/*
 * Offers the handlers as free functions, one command each. Every call builds a new Handlers with
 * the production settings, runs one method on it and drops it, so nothing is kept from one call to
 * the next.
 */
#include "commands/commands.h"

#include <utility>

#include "commands/handlers.h"

namespace quellor::commands {
namespace {

// The service's fixed address and the process's own terminal.
Handlers production() {
  Deps deps{serviceclient::ServiceClient{}, 0, nullptr, {}, {}};
  // Returned as an unnamed temporary, so it is built directly in the caller's expression and never
  // moved. That matters: the Handlers constructor stores `this` in the client's permission
  // callback, and a move would leave that pointer behind.
  return Handlers(std::move(deps));
}

}  // namespace

Error procLogin(commandtree::Context& ctx) { return production().procLogin(ctx); }
Error procLogout(commandtree::Context& ctx) { return production().procLogout(ctx); }
Error procRefresh(commandtree::Context& ctx) { return production().procRefresh(ctx); }
Error procConnect(commandtree::Context& ctx) { return production().procConnect(ctx); }
Error procDisconnect(commandtree::Context& ctx) { return production().procDisconnect(ctx); }
Error procStatus(commandtree::Context& ctx) { return production().procStatus(ctx); }
Error procShowServer(commandtree::Context& ctx) { return production().procShowServer(ctx); }
Error procListServers(commandtree::Context& ctx) { return production().procListServers(ctx); }
Error procSetServer(commandtree::Context& ctx) { return production().procSetServer(ctx); }
Error procShowProtocol(commandtree::Context& ctx) { return production().procShowProtocol(ctx); }
Error procListProtocols(commandtree::Context& ctx) { return production().procListProtocols(ctx); }
Error procSetProtocol(commandtree::Context& ctx) { return production().procSetProtocol(ctx); }
Error procShowKillSwitch(commandtree::Context& ctx) { return production().procShowKillSwitch(ctx); }
Error procKillSwitchOn(commandtree::Context& ctx) { return production().procKillSwitchOn(ctx); }
Error procKillSwitchOff(commandtree::Context& ctx) { return production().procKillSwitchOff(ctx); }

}  // namespace quellor::commands
