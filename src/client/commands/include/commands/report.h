// quellor report [--stdout]: the problem report the service gathers, with
// the client's own version on top, written to a file of its own in the
// current folder (mode 0600: it tells much about the host) or printed.
#pragma once

#include "commands/console.h"
#include "commandtree/invocation.h"
#include "common/error.h"

namespace quellor::commands {

class ReportCommands {
 public:
  // Keeps a reference to `console`, which must outlive it.
  explicit ReportCommands(Console& console) : console_(console) {}

  Error procReport(commandtree::Invocation& ctx);

 private:
  Console& console_;
};

}  // namespace quellor::commands
