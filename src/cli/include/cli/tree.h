// quellor's command tree: its eleven commands with their aliases, texts,
// options and handlers, the three groups with their sub-commands, and the
// program's own application-help and command-help layouts. This is the one
// place a command is named: adding one takes its entry here and its
// handler in commands::Handlers.
#pragma once

#include <functional>
#include <ostream>

#include "commands/handlers.h"
#include "commandtree/commandtree.h"

namespace quellor::cli {

// One of the command handlers.
using Handler = Error (commands::Handlers::*)(commandtree::Invocation&);
// Makes the action a tree entry runs from its handler: the program calls
// the handler on its Handlers; a test may record which handler ran
// instead, so the tree can be driven without a service behind it.
using Bind = std::function<commandtree::Action(Handler)>;

// Calls each handler on `handlers`, which must outlive the actions.
Bind BindTo(commands::Handlers& handlers);

// The application record. The deprecated commands and the groups' own
// actions print their single line to `out`.
commandtree::App QuellorApp(const Bind& bind, std::ostream& out);

void AppHelp(std::ostream& out, const commandtree::HelpPage& page);
void CommandHelp(std::ostream& out, const commandtree::HelpPage& page);

}  // namespace quellor::cli
