#include "service/supervised.h"

#include <array>
#include <string_view>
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
      // A reason found in the tool's stderr wins; without one the text falls back to the error of
      // the run itself.
      if (std::string reason = networkmanager::FailureReason(outcome.run.stderrText); !reason.empty()) return reason;
      return outcome.run.err.message();
    // These stops keep their error in outcome.err, not in outcome.run.err as a failed tool does.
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

namespace {

// The tool's words that tell a failure, and what it is to the user. A
// permanent one is no retry's to mend.
enum class Said { kTimedOut, kPluginMissing, kCredentials, kProfileRejected };
struct FailureWords {
  std::string_view marker;
  Said said;
  bool permanent;
};
constexpr std::array<FailureWords, 10> kFailureWords{{
    {"was not installed", Said::kPluginMissing, true},
    {"plugin is not available", Said::kPluginMissing, true},
    {"invalid VPN secrets", Said::kCredentials, true},
    {"no valid VPN secrets", Said::kCredentials, true},
    {"No valid secrets", Said::kCredentials, true},  // NetworkManager's word for the server's refusal
    {"AUTH_FAILED", Said::kCredentials, true},
    {"unknown connection", Said::kProfileRejected, true},
    {"not a valid connection", Said::kProfileRejected, true},
    {"timed out", Said::kTimedOut, false},
    {"no answer in", Said::kTimedOut, false},
}};

std::string serverWords(const Selection& where) {
  std::string words = where.server.Name.empty() ? where.server.Hostname : where.server.Name;
  if (words.empty()) words = "the server";
  if (!where.server.IP.empty()) words += " (" + where.server.IP + ")";
  return words;
}

}  // namespace

FailureWording DescribeFailure(const std::string& raw, const Selection& where) {
  for (const FailureWords& row : kFailureWords) {
    if (raw.find(row.marker) == std::string::npos) continue;
    switch (row.said) {
      case Said::kTimedOut: {
        const networkmanager::TunnelTraffic traffic = networkmanager::ServerTraffic(where.protocol);
        return {serverWords(where) + " did not answer on " + (traffic.tcp ? "TCP " : "UDP ") +
                    std::to_string(traffic.port) + " within 15 s",
                row.permanent};
      }
      case Said::kPluginMissing:
        return {"the " + (where.protocol.empty() ? std::string("VPN") : where.protocol) +
                    " plugin of NetworkManager is not installed",
                row.permanent};
      case Said::kCredentials:
        return {serverWords(where) + " refused the account's credentials", row.permanent};
      case Said::kProfileRejected:
        return {"NetworkManager rejected the connection's profile", row.permanent};
    }
  }
  return {raw, false};
}

Outcome SupervisedConnection::Bring(const Selection& selection, bool replaceDead,
                                    const process::CancelToken& cancel) {
  return connection_.Connect(selection, cancel, replaceDead);
}

Result<supervisor::Tunnel> SupervisedConnection::TunnelOf(const Outcome& outcome, const Selection& where) {
  if (!outcome.done()) {
    std::string raw = FailureText(outcome);
    if (raw.empty()) raw = "connect failed";
    const FailureWording words = DescribeFailure(raw, where);
    std::string message = supervisor::FailureMessage(words.reason, raw);
    return {{}, words.permanent ? Error::Rejected(std::move(message)) : Error::ToolFailed(std::move(message))};
  }
  // Ours is the active connection nmcli named; NetworkManager picks the
  // device, which the system events find.
  supervisor::Tunnel tunnel;
  tunnel.instance = networkmanager::ActivePath(outcome.run.stdoutText);
  return {std::move(tunnel), {}};
}

Selection SupervisedConnection::selectionOf(const supervisor::Target& target) const {
  // The stored selection names the server, unless it changed meanwhile.
  Selection where;
  if (!connection_.StoredSelection(where).done() || where.server.Hostname != target.ServerHostname) where = {};
  where.server.Hostname = target.ServerHostname;
  where.protocol = target.Protocol;
  return where;
}

// A retry brings up the kept target, which a change of the selection while
// connected leaves as it was.
Result<supervisor::Tunnel> SupervisedConnection::Up(const supervisor::Target& target, bool replaceDead,
                                                    const process::CancelToken& cancel) {
  const Outcome outcome = connection_.Reconnect(target, cancel, replaceDead);
  return TunnelOf(outcome, selectionOf(target));
}

}  // namespace quellor::service
