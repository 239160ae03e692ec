// The profile NetworkManager holds while a connection is kept up across a
// change of the selection, and the supervisor's retries of the kept
// target.
#include <utility>

#include "service/connection.h"

namespace quellor::service {

namespace {

Outcome canceled() { return Outcome{Outcome::Stop::kToolFailed, {}, {{}, {}, Error::ToolFailed("canceled by a disconnect")}}; }

}  // namespace

void Connection::keptProfile(bool placedOnly, bool changed, const localapi::Choice& before,
                             const localapi::Choice& chosen) {
  if (!placedOnly) {
    loadedOther_.reset();
    placedUnloaded_ = false;
    return;
  }
  placedUnloaded_ = true;
  if (!changed) return;
  // NetworkManager still holds what it held before the file changed.
  if (!loadedOther_) loadedOther_ = before;
  if (*loadedOther_ == chosen) loadedOther_.reset();
}

Error Connection::holdProfile(const Selection& selection) {
  const localapi::Choice wanted = selection.choice();
  std::string username, password;
  localapi::Choice stored;
  {
    const auto state = store_.Snapshot();
    username = state->properties.Username;
    password = state->properties.Password;
    stored = {state->properties.ServerHostname, state->properties.Protocol};
  }
  const localapi::Choice held = loadedOther_ ? *loadedOther_ : stored;
  if (held == wanted && !(wanted == stored && placedUnloaded_)) return {};
  if (Error err = networkManager_.GenerateConfig(username, password, selection.protocol, selection.server, 0);
      !err.ok()) {
    return err;
  }
  placedUnloaded_ = false;
  if (wanted == stored) {
    loadedOther_.reset();
  } else {
    loadedOther_ = wanted;
  }
  return {};
}

Outcome Connection::Connect(const Selection& selection, const sysutils::CancelToken& attempt) {
  Outcome outcome;
  const bool ran = gate_.Connect([&](const sysutils::CancelToken& cancel) {
    gate_.AssertInTurn();
    outcome = attempt.Canceled() ? canceled() : bringUp(selection, cancel);
  });
  return ran ? outcome : canceled();
}

Outcome Connection::Reconnect(const localapi::Choice& target, const sysutils::CancelToken& attempt) {
  Outcome outcome;
  const bool ran = gate_.Connect([&](const sysutils::CancelToken& cancel) {
    gate_.AssertInTurn();
    // A disconnect cancels the attempt before it takes its own turn: an
    // attempt that gets its turn after that finds it canceled here.
    outcome = attempt.Canceled() ? canceled() : reconnectInTurn(target, cancel);
  });
  return ran ? outcome : canceled();
}

Outcome Connection::reconnectInTurn(const localapi::Choice& target, const sysutils::CancelToken& cancel) {
  Selection selection;
  {
    const auto state = store_.Snapshot();
    if (!state->LoggedIn()) return Outcome{Outcome::Stop::kNotLoggedIn, {}, {}};
    Result<settingsapi::QuellorServer> found = state->properties.UserSettings.FindServerByString(target.ServerHostname);
    if (!found.err.ok()) return Outcome{Outcome::Stop::kServerLookup, std::move(found.err), {}};
    selection.server = std::move(found.value);
  }
  if (selection.server.Name.empty()) return Outcome{Outcome::Stop::kNoServer, {}, {}};
  selection.protocol = target.Protocol;
  return bringUp(selection, cancel);
}

}  // namespace quellor::service
