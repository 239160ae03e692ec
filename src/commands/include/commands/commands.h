// The actions of quellor's commands: account (login, logout, refresh),
// connection (connect, disconnect), and server and protocol selection (show,
// list, set). Each prints its own messages to standard output and returns
// the error that decides the exit status. Two ways end the process from
// inside: a failed automatic login before connect and the server and
// protocol commands (status 1), and a hang-up, interrupt, quit or
// termination signal at the hidden password prompt (status 255).
#pragma once

#include "commandtree/context.h"
#include "common/error.h"

namespace quellor::commands {

Error procLogin(commandtree::Context& ctx);
Error procLogout(commandtree::Context& ctx);
Error procRefresh(commandtree::Context& ctx);
Error procConnect(commandtree::Context& ctx);
Error procDisconnect(commandtree::Context& ctx);

Error procShowServer(commandtree::Context& ctx);
Error procListServers(commandtree::Context& ctx);
Error procSetServer(commandtree::Context& ctx);
Error procShowProtocol(commandtree::Context& ctx);
Error procListProtocols(commandtree::Context& ctx);
Error procSetProtocol(commandtree::Context& ctx);

}  // namespace quellor::commands
