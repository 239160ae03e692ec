// The connection owner as the supervisor sees it: the user's attempt
// brings up the stored selection, a retry the kept target, both through
// the connection gate, and each tells what came up or why it did not.
#pragma once

#include <string>

#include "service/connection.h"
#include "service/outcome.h"
#include "supervisor/supervisor.h"

namespace quellor::service {

// Why `outcome` did not bring the connection up, in a line for the status:
// NetworkManager's own reason where it gave one. Empty when it is done.
std::string FailureText(const Outcome& outcome);

class SupervisedConnection final : public supervisor::Connection {
 public:
  explicit SupervisedConnection(service::Connection& connection) : connection_(connection) {}

  // The connect of one attempt to `selection`, with its outcome as the
  // handlers answer it. A canceled `cancel` ends it before any step.
  Outcome Bring(const Selection& selection, const process::CancelToken& cancel);
  // What `outcome` brought up, or its failure as the error.
  static Result<supervisor::Tunnel> TunnelOf(const Outcome& outcome);

  Result<supervisor::Tunnel> Up(const supervisor::Target& target, const process::CancelToken& cancel) override;
  void CancelUp() override { connection_.CancelConnects(); }

 private:
  service::Connection& connection_;
};

}  // namespace quellor::service
