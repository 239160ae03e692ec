#include "service/supervised.h"

#include <utility>

#include "networkmanager/networkmanager.h"

namespace quellor::service {

std::string FailureText(const Outcome& outcome) {
  using Stop = Outcome::Stop;
  switch (outcome.stop) {
    case Stop::kDone:
    case Stop::kNothingUp:
      return {};
    case Stop::kNotLoggedIn:
      return "not logged in";
    case Stop::kNoServer:
      return "no server selected";
    case Stop::kRelayNotStarted:
      return "the local relay could not be started";
    case Stop::kToolFailed:
      if (std::string reason = networkmanager::FailureReason(outcome.run.stderrText); !reason.empty()) return reason;
      return outcome.run.err.message();
    case Stop::kServerLookup:
    case Stop::kRulesNotLoaded:
    case Stop::kRulesNotRemoved:
    case Stop::kSettingNotSaved:
    case Stop::kRecordNotSaved:
    case Stop::kProfileNotWritten:
      return outcome.err.message();
  }
  return {};
}

Outcome SupervisedConnection::Bring(const Selection& selection, const process::CancelToken& cancel) {
  return connection_.Connect(selection, cancel);
}

Result<supervisor::Tunnel> SupervisedConnection::TunnelOf(const Outcome& outcome) {
  if (!outcome.done()) {
    const std::string reason = FailureText(outcome);
    return {{}, Error::ToolFailed(reason.empty() ? "connect failed" : reason)};
  }
  // NetworkManager picks the device; the system events find it.
  return {supervisor::Tunnel{}, {}};
}

// A retry brings up the kept target, which a change of the selection while
// connected leaves as it was.
Result<supervisor::Tunnel> SupervisedConnection::Up(const supervisor::Target& target,
                                                    const process::CancelToken& cancel) {
  return TunnelOf(connection_.Reconnect(target, cancel));
}

}  // namespace quellor::service
