// Candidates for completion (each with what a shell may show beside it), asked of the service in one request that
// must be answered within a fraction of a second: the account's server
// names and host names, and the protocols it offers. None when the service
// does not answer in time, refuses, or is not the service; nothing is ever
// printed into the shell's line.
#pragma once

#include <string>
#include <vector>

#include "commands/console.h"
#include "commandtree/commandtree.h"
#include "serviceclient/serviceclient.h"

namespace quellor::commands {

class CompletionCandidates {
 public:
  // Keeps a reference to `console`, which must outlive it.
  explicit CompletionCandidates(Console& console) : console_(console) {}

  std::vector<commandtree::Candidate> serverCandidates();
  std::vector<commandtree::Candidate> protocolCandidates();
  // The caller's own processes (by real uid, from /proc), each with its
  // name; and those outside the tunnel, as the service lists them.
  std::vector<commandtree::Candidate> ownProcessCandidates();
  std::vector<commandtree::Candidate> excludedProcessCandidates();

 private:
  // The client for completion: a short time limit, and quiet on a refusal.
  serviceclient::ServiceClient completionClient() const;

  Console& console_;
};

}  // namespace quellor::commands
