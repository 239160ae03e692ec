// The split tunnelling commands: run a command outside the tunnel
// (exclude), take a running process out of it or back (split add,
// split remove), list what is outside (split, split list) and take subnets
// out or back (split subnet add, split subnet remove); and the status
// line that tells of it.
#pragma once

#include <string>

#include "commands/console.h"
#include "commandtree/invocation.h"
#include "common/error.h"
#include "localapi/split.h"
#include "serviceclient/serviceclient.h"

namespace quellor::commands {

// "Split tunnel: 2 programs, 1 subnet outside the tunnel"; empty when
// nothing is outside.
std::string SplitStatusLine(const localapi::SplitJson& split);

// `connection` (a JSON object as GET /connect answers it) with the member
// "split" added last.
std::string WithSplit(const std::string& connection, const localapi::SplitJson& split);

class SplitCommands {
 public:
  // Keeps a reference to `console`, which must outlive it.
  explicit SplitCommands(Console& console) : console_(console) {}

  // Asks the service to exclude this very process, then becomes COMMAND:
  // it and its children run outside the tunnel, and its exit status is
  // the command's. Returns only when it could not.
  Error procExclude(commandtree::Invocation& ctx);
  Error procSplitList(commandtree::Invocation& ctx);
  Error procSplitAdd(commandtree::Invocation& ctx);
  Error procSplitRemove(commandtree::Invocation& ctx);
  Error procSplitSubnetAdd(commandtree::Invocation& ctx);
  Error procSplitSubnetRemove(commandtree::Invocation& ctx);

 private:
  Error program(commandtree::Invocation& ctx, bool out);
  Error subnet(commandtree::Invocation& ctx, bool out);
  Error failed(const serviceclient::ActionResult& r);

  Console& console_;
};

}  // namespace quellor::commands
