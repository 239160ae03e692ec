#include "supervisor/supervisor.h"

#include <utility>

namespace quellor::supervisor {

std::string FailureMessage(const std::string& reason, const std::string& detail) {
  if (detail.empty() || detail == reason) return reason;
  return reason + "\n" + detail;
}

Supervisor::Supervisor(Connection& connection, TargetStore& store, Scheduler& scheduler, Config config,
                       std::function<TimePoint()> now)
    : connection_(connection), store_(store), scheduler_(scheduler), now_(std::move(now)), machine_(config) {}

void Supervisor::SetListener(Listener listener) {
  MutexLock lock(mu_);
  listener_ = std::move(listener);
}

Error Supervisor::Start(const event::Start& start) {
  MutexLock saving(saveMu_);
  saved_ = start.saved;
  Target target;
  {
    MutexLock lock(mu_);
    handleLocked(start, false);
    target = machine_.status().target;
  }
  // They differ only when a first start took the auto-connect selection. saveMu_, still held,
  // keeps a user's change from coming between the event and this save.
  if (target == saved_) return {};
  if (Error err = store_.Save(target); !err.ok()) return err;
  saved_ = target;
  return {};
}

Result<Tunnel> Supervisor::Connect(const Target& wanted, const UpStep& up) {
  Target target = wanted;
  target.Connected = true;
  std::optional<action::StartAttempt> start;
  std::shared_ptr<process::CancelToken> token;
  {
    MutexLock saving(saveMu_);
    if (saved_ != target) {
      if (Error err = store_.Save(target); !err.ok()) return {{}, err};
      saved_ = target;
    }
    MutexLock lock(mu_);
    start = handleLocked(event::UserConnect{target}, true);
    token = token_;
  }
  if (!start) {
    // The target is up and carries traffic: the connect has nothing to do.
    const Status now = Snapshot();
    if (now.up && now.target == target) return {now.tunnel, {}};
    return {{}, Error::Internal("no attempt was started for the connect")};
  }
  Result<Tunnel> result = up(start->replaceDead, *token);
  Post(outcome(start->attempt, result));
  return result;
}

Error Supervisor::Disconnect(const std::function<void()>& takeDown) {
  {
    MutexLock saving(saveMu_);
    if (saved_ != Target{}) {
      if (Error err = store_.Save(Target{}); !err.ok()) return err;
      saved_ = Target{};
    }
    MutexLock lock(mu_);
    handleLocked(event::UserDisconnect{}, false);
  }
  // The target is already "disconnected", so the machine ignores a Dropped that the teardown
  // causes. TakenDown may be posted only once this has returned.
  takeDown();
  Post(event::TakenDown{});
  return {};
}

void Supervisor::Post(const Event& event) {
  MutexLock lock(mu_);
  handleLocked(event, false);
}

Status Supervisor::Snapshot() const {
  MutexLock lock(mu_);
  return machine_.status();
}

std::optional<action::StartAttempt> Supervisor::handleLocked(const Event& event, bool keepStart) {
  std::optional<action::StartAttempt> kept;
  for (const Action& a : machine_.Handle(event, now())) {
    if (const auto* start = std::get_if<action::StartAttempt>(&a)) {
      auto token = std::make_shared<process::CancelToken>();
      token_ = token;
      if (keepStart) {
        kept = *start;
      } else {
        scheduler_.Run([this, attempt = *start, token] { runAttempt(attempt, token); });
      }
    } else if (std::holds_alternative<action::CancelAttempt>(a)) {
      // The token stops an attempt that has not had its turn yet; the
      // connection stops the one that has.
      if (token_) token_->Cancel();
      connection_.CancelUp();
    } else if (const auto* schedule = std::get_if<action::Schedule>(&a)) {
      scheduler_.RunAt(schedule->at, [this] { Post(event::Due{}); });
    } else if (std::holds_alternative<action::Unschedule>(a)) {
      scheduler_.CancelTimed();
    }
  }
  Status status = machine_.status();
  if (status != last_) {
    last_ = std::move(status);
    if (listener_) listener_(last_);
  }
  return kept;
}

void Supervisor::runAttempt(const action::StartAttempt& start,
                            const std::shared_ptr<process::CancelToken>& token) {
  // Canceled while it waited for this thread: its outcome would not count.
  if (token->Canceled()) return;
  Result<Tunnel> result = connection_.Up(start.target, start.replaceDead, *token);
  Post(outcome(start.attempt, result));
}

Event Supervisor::outcome(std::uint64_t attempt, const Result<Tunnel>& result) {
  if (result.err.ok()) return event::AttemptSucceeded{attempt, result.value};
  const std::string& message = result.err.message();
  const size_t newline = message.find('\n');
  if (newline == std::string::npos) return event::AttemptFailed{attempt, message, IsPermanent(result.err)};
  return event::AttemptFailed{attempt, message.substr(0, newline), IsPermanent(result.err), message.substr(newline + 1)};
}

}  // namespace quellor::supervisor
