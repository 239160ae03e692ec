// quellor's command tree: its ten commands with their aliases, texts and
// options, the two groups with their sub-commands, and the program's own
// application-help and command-help layouts. The handlers come in from
// outside so the tree can be driven without a service behind it.
#pragma once

#include <ostream>

#include "commandtree/commandtree.h"

namespace quellor::cli {

struct Handlers {
  commandtree::Action login, logout, refresh, connect, disconnect;
  commandtree::Action showServer, listServers, setServer;
  commandtree::Action showProtocol, listProtocols, setProtocol;
};

// The application record. The deprecated commands and the groups' own
// actions print their single line to `out`.
commandtree::App QuellorApp(const Handlers& handlers, std::ostream& out);

void AppHelp(std::ostream& out, const commandtree::HelpPage& page);
void CommandHelp(std::ostream& out, const commandtree::HelpPage& page);

}  // namespace quellor::cli
