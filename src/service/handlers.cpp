#include "service/handlers.h"

#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "hostnet/nameservers.h"
#include "jsonform/jsonform.h"
#include "localapi/answer.h"
#include "localapi/connection.h"
#include "localapi/killswitch.h"
#include "localapi/nameservers.h"
#include "localapi/login.h"

namespace quellor::service {

namespace {

using httpserver::Context;
using accountsettings::QuellorServer;
using Status = std::map<std::string, std::string>;
using Stop = Outcome::Stop;

void answer(Context& ctx, int code, const Status& status) { ctx.JSON(code, jsonform::Write(status)); }

void notAuthorized(Context& ctx) { answer(ctx, 401, {{"status", "Not authorized"}}); }

void lookupFailed(Context& ctx, const Error& err) {
  answer(ctx, 500, {{localapi::kCodeMember, localapi::kCodeServerLookupFailed},
                    {"error", err.message()},
                    {"status", "Error looking up server"}});
}

// A change of the record that could not be saved; the error goes on the
// request's log line too.
void saveFailed(Context& ctx, const Error& err) {
  ctx.AttachError("Could not save settings: " + err.message());
  answer(ctx, 500, {{"error", err.message()}, {"status", "Could not save settings"}});
}

// The tool's outputs as collected, and NetworkManager's reason in its own
// words for the client to show.
void toolFailed(Context& ctx, const char* status, const process::RunResult& out) {
  Status answered = {
      {"error", out.err.message()}, {"status", status}, {"stderr", out.stderrText}, {"stdout", out.stdoutText}};
  if (std::string reason = networkmanager::FailureReason(out.stderrText); !reason.empty()) {
    answered["reason"] = std::move(reason);
  }
  answer(ctx, 400, answered);
}

void killSwitchFailed(Context& ctx, const char* status, const Error& err) {
  answer(ctx, 500, {{"error", err.message()}, {"status", status}});
}

// The texts of an operation on the connection: its answer when done, and
// its status when a tool failed.
struct Answers {
  std::string_view done;
  const char* toolFailed = "";
};

// The one answer of each stop of the connection owner; a done one names
// the caller's SSH login kept open, when there is one (`sshSession`).
void answerOutcome(Context& ctx, const Outcome& outcome, const Answers& answers, const std::string& sshSession = {}) {
  switch (outcome.stop) {
    case Stop::kDone:
      if (!sshSession.empty()) {
        return answer(ctx, 200, {{"status", std::string(answers.done)}, {localapi::kSshSessionMember, sshSession}});
      }
      return answer(ctx, 200, {{"status", std::string(answers.done)}});
    case Stop::kNothingUp:
      return answer(ctx, 200,
                    {{localapi::kCodeMember, localapi::kCodeNotConnected}, {"status", localapi::kNotConnected}});
    case Stop::kNotLoggedIn:
      return notAuthorized(ctx);
    case Stop::kServerLookup:
      return lookupFailed(ctx, outcome.err);
    case Stop::kNoServer:
      return answer(ctx, 404, {{"status", "Server not found"}});
    case Stop::kRulesNotLoaded:
      return killSwitchFailed(ctx, "Kill switch rules could not be loaded", outcome.err);
    case Stop::kRulesNotRemoved:
      return killSwitchFailed(ctx, "Kill switch rules could not be removed", outcome.err);
    case Stop::kSettingNotSaved:
      return killSwitchFailed(ctx, "Kill switch setting could not be saved", outcome.err);
    case Stop::kRecordNotSaved:
      return saveFailed(ctx, outcome.err);
    case Stop::kProfileNotWritten:
      // A template that cannot be read is the installation's fault, not the
      // request's.
      if (outcome.err.IsInternal()) return ctx.Fault(outcome.err.message());
      ctx.AttachError("Profile not written: " + outcome.err.message());
      return answer(ctx, 400, {{"status", "Server connection entry creation failed"}});
    case Stop::kRelayNotStarted:
      return answer(ctx, 400, {{"status", "Scintra proxy start request failed"}});
    case Stop::kToolFailed:
      return toolFailed(ctx, answers.toolFailed, outcome.run);
  }
}

const char* lanWord(const State& state) { return localapi::LanWord(state.properties.KillSwitchLan); }

}  // namespace

std::shared_ptr<const State> Handlers::loggedIn(Context& ctx) const {
  auto state = store_.Snapshot();
  if (!state->LoggedIn()) {
    notAuthorized(ctx);
    return nullptr;
  }
  return state;
}

bool Handlers::answerUnreadable(Context& ctx, const accountapi::FetchResult& fetched) {
  if (!fetched.err.ok() || fetched.status != 200 || fetched.decodeErr.ok()) return false;
  if (fetched.decodeErr.IsPartlyInvalid()) {
    // Read as far as the rules go; only the log tells the account server
    // sent something odd.
    ctx.AttachError("Account service answer read in part: " + fetched.decodeErr.message());
    return false;
  }
  ctx.AttachError("Account service answer unreadable: " + fetched.decodeErr.message());
  answer(ctx, 502, {{"status", "Account service answer unreadable"}});
  return true;
}

std::string Handlers::osVersion() const { return release_.GetOSVersionString().value; }

// Account ---------------------------------------------------------------

void Handlers::AuthCheck(Context& ctx) {
  if (store_.Snapshot()->LoggedIn()) {
    answer(ctx, 200, {{"status", "Authorized"}});
  } else {
    notAuthorized(ctx);
  }
}

void Handlers::AuthLogin(Context& ctx) {
  const std::string os = osVersion();

  localapi::ServiceLoginJson body;
  if (ctx.Body().size() > kMaxLoginBody || !jsonform::Read(ctx.Body(), body).ok() || body.User.empty() ||
      body.Password.empty()) {
    ctx.AbortWithStatus(400);
    return;
  }

  // The account API may take seconds; the record stays free meanwhile.
  accountapi::FetchResult fetched = accountCalls_.Fetch(body.User, body.Password, os);
  if (answerUnreadable(ctx, fetched)) return;
  if (!fetched.err.ok()) {
    // No answer from the account API says nothing about the credentials:
    // whoever is logged in stays.
    return notAuthorized(ctx);
  }
  const bool accepted = fetched.status == 200;
  std::shared_ptr<const WrittenSettings> written;
  if (accepted) written = WriteSettings(fetched.settings);
  Error err = store_.Change([&](Draft& next) {
    if (!accepted) {
      next.properties.Username.clear();
      next.properties.Password.clear();
      return;
    }
    next.properties.UserSettings = std::move(fetched.settings);
    next.properties.Username = body.User;
    next.properties.Password = body.Password;
    next.written = std::move(written);
  });
  if (!err.ok()) return saveFailed(ctx, err);
  if (!accepted) return notAuthorized(ctx);
  // New credentials or settings may mend what failed for good.
  supervisor_.Post(supervisor::event::AccountChanged{});
  answer(ctx, 200, {{"status", "Authorized"}});
}

void Handlers::AuthLogout(Context& ctx) {
  Outcome outcome;
  if (Error err = supervisor_.Disconnect([&] { outcome = connection_.Logout(); }); !err.ok()) {
    return saveFailed(ctx, err);
  }
  answerOutcome(ctx, outcome, {"Logout completed"});
}

// Servers and settings ----------------------------------------------------

void Handlers::ServersList(Context& ctx) {
  if (auto state = loggedIn(ctx)) ctx.JSON(200, state->written, state->written->Locations());
}

void Handlers::ServerNames(Context& ctx) {
  if (auto state = loggedIn(ctx)) ctx.JSON(200, state->written, state->written->names);
}

void Handlers::ServersServer(Context& ctx) {
  auto state = loggedIn(ctx);
  if (!state) return;
  const std::string name = ctx.Param("servername");
  Result<QuellorServer> found = state->properties.UserSettings.FindServerByString(name);
  if (!found.err.ok()) return answer(ctx, 404, {{"status", "Server " + name + " not found"}});
  ctx.JSON(200, jsonform::Write(found.value));
}

void Handlers::ServersAdd(Context& ctx) {
  answerOutcome(ctx, connection_.Install(ctx.Param("servername"), ctx.Param("protocol")),
                {"Server connection entry created"});
}

void Handlers::SettingsUser(Context& ctx) {
  if (auto state = loggedIn(ctx)) ctx.JSON(200, state->written, state->written->Settings());
}

void Handlers::SettingsRefresh(Context& ctx) {
  const std::string os = osVersion();
  std::string username, password;
  {
    auto state = loggedIn(ctx);
    if (!state) return;
    username = state->properties.Username;
    password = state->properties.Password;
  }

  accountapi::FetchResult fetched = accountCalls_.Fetch(username, password, os);
  if (answerUnreadable(ctx, fetched)) return;
  if (!fetched.err.ok()) return answer(ctx, 503, {{"status", "Account service unreachable"}});
  const bool accepted = fetched.status == 200;
  std::shared_ptr<const WrittenSettings> written;
  if (accepted) written = WriteSettings(fetched.settings);
  Error err = store_.Change([&](Draft& next) {
    // A login or logout that came in while the account API was asked has
    // the last word over this answer about the earlier credentials.
    if (next.properties.Username != username || next.properties.Password != password) return;
    if (!accepted) {
      next.properties.Username.clear();
      next.properties.Password.clear();
    } else {
      next.properties.UserSettings = std::move(fetched.settings);
      next.written = std::move(written);
    }
  });
  if (!err.ok()) return saveFailed(ctx, err);
  if (!accepted) return notAuthorized(ctx);
  supervisor_.Post(supervisor::event::AccountChanged{});
  answer(ctx, 200, {{"status", "Settings refreshed"}});
}

void Handlers::SettingsServer(Context& ctx) {
  auto state = loggedIn(ctx);
  if (!state) return;
  Result<QuellorServer> server = state->properties.Server();
  if (!server.err.ok()) return lookupFailed(ctx, server.err);
  ctx.JSON(200, jsonform::Write(server.value));
}

void Handlers::SettingsProtocol(Context& ctx) {
  if (auto state = loggedIn(ctx)) ctx.JSON(200, jsonform::Write(std::vector<std::string>{state->properties.Protocol}));
}

void Handlers::Protocols(Context& ctx) {
  if (auto state = loggedIn(ctx)) ctx.JSON(200, jsonform::Write(state->properties.UserSettings.AccountProtocols()));
}

void Handlers::PreferredProtocol(Context& ctx) {
  if (auto state = loggedIn(ctx)) {
    ctx.JSON(200, jsonform::Write(state->properties.UserSettings.GetPreferredProtocol()));
  }
}

// Connection --------------------------------------------------------------

// The stored selection becomes the target the supervisor keeps; its first
// attempt runs here and is answered as it came out. A connect that cannot
// even start (nobody logged in, no server) sets no target.
Outcome Handlers::connectStored(Error& notSaved) {
  Selection selection;
  if (Outcome stored = connection_.StoredSelection(selection); !stored.done()) return stored;
  Outcome outcome;
  const Result<supervisor::Tunnel> up =
      supervisor_.Connect({true, selection.choice()}, [&](bool replaceDead, const process::CancelToken& cancel) {
        outcome = supervised_.Bring(selection, replaceDead, cancel);
        return supervised_.TunnelOf(outcome, selection);
      });
  // Done but an error: the target could not be saved, and nothing ran.
  if (outcome.done() && !up.err.ok()) notSaved = up.err;
  return outcome;
}

void Handlers::endPause(Context& ctx) {
  if (pause_ == nullptr) return;
  if (const auto ended = pause_->End(); !ended.err.ok()) ctx.AttachError("Pause not ended: " + ended.err.message());
}

void Handlers::ConnectConnect(Context& ctx) {
  endPause(ctx);
  // The kill switch's rules come with the tunnel: a login from the LAN
  // stays open through them. Looked for only where they block the LAN.
  if (const auto state = store_.Snapshot();
      (state->properties.KillSwitch || state->properties.Lockdown) && !state->properties.KillSwitchLan) {
    (void)admitCaller(ctx, false);
  }
  Error notSaved;
  const Outcome outcome = connectStored(notSaved);
  if (!notSaved.ok()) return saveFailed(ctx, notSaved);
  answerOutcome(ctx, outcome, {"Quellor Connected", "Server connect request failed"});
}

void Handlers::ConnectPause(Context& ctx) {
  if (!loggedIn(ctx) || pause_ == nullptr) return;
  const std::string text = ctx.Param("seconds");
  std::int64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || seconds > kLongestPause) {
      seconds = -1;
      break;
    }
    seconds = seconds * 10 + (c - '0');
  }
  if (text.empty() || seconds < kShortestPause || seconds > kLongestPause) {
    return answer(ctx, 400, {{"status", "A pause lasts from 60 to 86400 seconds"}});
  }
  // A pause under way is made longer or shorter; else the connection
  // wanted now is the one to come back to.
  localapi::Choice target;
  if (const std::optional<Pause::Paused> paused = pause_->Current()) {
    target = paused->target;
  } else if (const supervisor::Status kept = supervisor_.Snapshot(); kept.target.Connected) {
    target = kept.target;
  } else {
    return answer(ctx, 409, {{localapi::kCodeMember, localapi::kCodeNotConnected}, {"status", localapi::kNotConnected}});
  }
  const Result<Pause::Paused> begun = pause_->Begin(seconds, target);
  if (!begun.err.ok()) return saveFailed(ctx, begun.err);
  Outcome outcome;
  if (Error err = supervisor_.Disconnect([&] { outcome = connection_.Disconnect(); }); !err.ok()) {
    (void)pause_->End();
    return saveFailed(ctx, err);
  }
  if (!outcome.done() && outcome.stop != Stop::kNothingUp) {
    (void)pause_->End();
    return answerOutcome(ctx, outcome, {"", "Server disconnect request failed"});
  }
  answer(ctx, 200, {{"status", "Paused"}, {"until", localapi::FormatTime(begun.value.until)}});
}

void Handlers::ConnectResume(Context& ctx) {
  if (!loggedIn(ctx) || pause_ == nullptr) return;
  const auto ended = pause_->End();
  if (!ended.err.ok()) return saveFailed(ctx, ended.err);
  if (!ended.value) return answer(ctx, 409, {{"status", "Not paused"}});
  Error notSaved;
  const Outcome outcome = connectStored(notSaved);
  if (!notSaved.ok()) return saveFailed(ctx, notSaved);
  answerOutcome(ctx, outcome, {"Quellor Connected", "Server connect request failed"});
}

void Handlers::ResumeAfterPause() {
  Error notSaved;
  // A failure schedules the next attempt like any failed connect.
  (void)connectStored(notSaved);
}

// The target becomes "disconnected": an attempt under way and any retry
// end at once, then the connection is taken down.
void Handlers::ConnectDisconnect(Context& ctx) {
  endPause(ctx);
  Outcome outcome;
  if (Error err = supervisor_.Disconnect([&] { outcome = connection_.Disconnect(); }); !err.ok()) {
    return saveFailed(ctx, err);
  }
  answerOutcome(ctx, outcome, {"Quellor Disconnected", "Server disconnect request failed"});
}

// The live state, whether or not somebody is logged in, with the kill
// switch's.
void Handlers::ConnectState(Context& ctx) {
  const Result<localapi::ConnectionJson> state = status_.Build();
  if (!state.err.ok()) {
    return answer(ctx, 500, {{"error", state.err.message()}, {"status", "Connection state unavailable"}});
  }
  ctx.JSON(200, jsonform::Write(state.value));
}

// Kill switch -------------------------------------------------------------

void Handlers::KillSwitchShow(Context& ctx) {
  bool on = false;
  const char* lan = localapi::kLanBlock;
  {
    auto state = loggedIn(ctx);
    if (!state) return;
    on = state->properties.KillSwitch;
    lan = lanWord(*state);
  }
  ctx.JSON(200, jsonform::Write(localapi::KillSwitchJson{on, connection_.Blocking(), lan}));
}

void Handlers::KillSwitchChoose(Context& ctx, const localapi::SettingChoice& choice) {
  const std::string session = choice.on ? admitCaller(ctx, !store_.Snapshot()->properties.KillSwitchLan) : "";
  answerOutcome(ctx, choice.on ? connection_.KillSwitchOn() : connection_.KillSwitchOff(), {choice.answer}, session);
}

void Handlers::KillSwitchLanShow(Context& ctx) {
  if (auto state = loggedIn(ctx)) ctx.JSON(200, jsonform::Write(localapi::KillSwitchLanJson{lanWord(*state)}));
}

void Handlers::KillSwitchLanChoose(Context& ctx, const localapi::SettingChoice& choice) {
  const std::string session = choice.on ? "" : admitCaller(ctx, true);
  answerOutcome(ctx, connection_.KillSwitchLan(choice.on ? killswitch::LanAccess::Allow : killswitch::LanAccess::Block),
                {choice.answer}, session);
}

// Lockdown is read and set without an account: a host logged out under it
// must be able to let it go.
void Handlers::LockdownShow(Context& ctx) {
  const bool on = store_.Snapshot()->properties.Lockdown;
  ctx.JSON(200, jsonform::Write(localapi::LockdownJson{on, connection_.LockedDown()}));
}

std::string Handlers::admitCaller(Context& ctx, bool lanBlockedAfter) {
  if (callerSessions_ == nullptr) return {};
  const std::optional<killswitch::AdmittedSession> session = callerSessions_->Admit(ctx.request().ends);
  if (!session || !lanBlockedAfter) return {};
  return session->peer.Text();
}

void Handlers::KillSwitchSshSession(Context& ctx) {
  std::string peer;
  if (callerSessions_ != nullptr && !store_.Snapshot()->properties.KillSwitchLan) {
    if (const auto session = callerSessions_->Find(ctx.request().ends)) peer = session->peer.Text();
  }
  ctx.JSON(200, jsonform::Write(localapi::SshSessionJson{peer}));
}

void Handlers::LockdownChoose(Context& ctx, const localapi::SettingChoice& choice) {
  const std::string session = choice.on ? admitCaller(ctx, !store_.Snapshot()->properties.KillSwitchLan) : "";
  answerOutcome(ctx, connection_.Lockdown(choice.on), {choice.answer}, session);
}

// Name servers ------------------------------------------------------------

// Read and set without an account, like lockdown: they belong to the host.
void Handlers::NameServersShow(Context& ctx) {
  const std::vector<std::string> servers = store_.Snapshot()->properties.Dns;
  ctx.JSON(200, jsonform::Write(
                    localapi::NameServersJson{servers, servers.empty() ? localapi::kDnsVpn : localapi::kDnsYours}));
}

void Handlers::NameServersSet(Context& ctx) {
  const auto servers = hostnet::ParseNameServerList(ctx.Param("addresses"));
  if (!servers.err.ok()) return answer(ctx, 400, {{"error", servers.err.message()}, {"status", "Name servers refused"}});
  // A server on the LAN is reached off the tunnel, which only LAN access
  // lets through.
  if (!store_.Snapshot()->properties.KillSwitchLan) {
    if (const auto onLan = hostnet::NameServerOnLan(servers.value, connection_.Lan())) {
      return answer(ctx, 409,
                    {{"error", onLan->Text() + " is on the LAN, which is blocked; allow LAN access first "
                                               "(quellor killswitch lan allow)"},
                     {"status", "Name servers refused"}});
    }
  }
  answerOutcome(ctx, connection_.NameServers(servers.value), {"Name servers set"});
}

void Handlers::NameServersClear(Context& ctx) {
  answerOutcome(ctx, connection_.NameServers({}), {"Name servers cleared"});
}

}  // namespace quellor::service
