// quellor's command tree: its eleven commands with their aliases, texts,
// options and handlers, the three groups with their sub-commands, and the
// program's own application-help and command-help layouts. This is the one
// place a command is named: adding one takes its entry here and its
// handler in its group of commands::Handlers (commands/handlers.h). The
// settings' commands are named by their rows (localapi/settingrows.h): a
// setting takes its row there and its handlers here.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "commands/handlers.h"
#include "commandtree/commandtree.h"

namespace quellor::cli {

// One of the command handlers.
using Handler = Error (commands::Handlers::*)(commandtree::Invocation&);
// Makes the action a tree entry runs from its handler: the program calls
// the handler on its Handlers; a test may record which handler ran
// instead, so the tree can be driven without a service behind it.
using Bind = std::function<commandtree::Action(Handler)>;

// One of the listers of completion candidates, and how a word of the tree
// gets its candidates from one (as Bind does for actions).
using Lister = std::vector<commandtree::Candidate> (commands::Handlers::*)();
using BindLister = std::function<commandtree::Candidates(Lister)>;

// Calls each handler or lister on `handlers`, which must outlive them.
Bind BindTo(commands::Handlers& handlers);
BindLister ListersOf(commands::Handlers& handlers);

// The application record. The deprecated commands and the groups' own
// actions print their single line to `out`. Server names complete the
// first argument of connect and of server set and connect's --servername;
// protocols the second argument of connect, protocol set's and connect's
// --protocol.
commandtree::App QuellorApp(const Bind& bind, const BindLister& lister, std::ostream& out);

void AppHelp(std::ostream& out, const commandtree::HelpPage& page);
void CommandHelp(std::ostream& out, const commandtree::HelpPage& page);

}  // namespace quellor::cli
