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

// A failure in the user's words: what happened to the server of `where`,
// and whether a retry could mend it. The tool's words that are not known
// stay as they are, as transient.
struct FailureWording {
  std::string reason;
  bool permanent = false;
};
FailureWording DescribeFailure(const std::string& raw, const Selection& where);

class SupervisedConnection final : public supervisor::Connection {
 public:
  explicit SupervisedConnection(service::Connection& connection) : connection_(connection) {}

  // The connect of one attempt to `selection`, with its outcome as the
  // handlers answer it. A canceled `cancel` ends it before any step.
  Outcome Bring(const Selection& selection, bool replaceDead, const process::CancelToken& cancel);
  // What `outcome` of a connect to `where` brought up, or its failure as
  // the error (Rejected where no retry can mend it).
  Result<supervisor::Tunnel> TunnelOf(const Outcome& outcome, const Selection& where);

  Result<supervisor::Tunnel> Up(const supervisor::Target& target, bool replaceDead,
                                const process::CancelToken& cancel) override;
  void CancelUp() override { connection_.CancelConnects(); }

 private:
  // The server and protocol of `target`, as far as they are known.
  Selection selectionOf(const supervisor::Target& target) const;

  service::Connection& connection_;
};

}  // namespace quellor::service
