#include "supervisor/machine.h"

#include <algorithm>
#include <utility>

#include "localapi/connection.h"

namespace quellor::supervisor {

const char* StateWord(State state) {
  switch (state) {
    case State::kDisconnected: return localapi::kStateDisconnected;
    case State::kConnecting: return localapi::kStateConnecting;
    case State::kConnected: return localapi::kStateConnected;
    case State::kReconnecting: return localapi::kStateReconnecting;
    case State::kWaitingForNetwork: return localapi::kStateWaitingForNetwork;
    case State::kDisconnecting: return localapi::kStateDisconnecting;
    case State::kFailed: return localapi::kStateFailed;
  }
  return localapi::kStateDisconnected;
}

std::vector<Action> Machine::Handle(const Event& event, TimePoint now) {
  actions_.clear();
  std::visit([&](const auto& e) { on(e, now); }, event);
  state_ = derive();
  return std::move(actions_);
}

State Machine::derive() const {
  if (!target_.Connected) return takingDown_ ? State::kDisconnecting : State::kDisconnected;
  if (attempting_ || (up_ && stalled_)) return reached_ ? State::kReconnecting : State::kConnecting;
  if (up_) return State::kConnected;
  if (failed_) return State::kFailed;
  if (!networkUsable_ || asleep_) return State::kWaitingForNetwork;
  return reached_ ? State::kReconnecting : State::kConnecting;
}

Status Machine::status() const {
  return Status{
      .state = state_,
      .target = target_,
      .attempt = number_,
      .lastFailure = lastFailure_,
      .failureDetail = failureDetail_,
      .nextAttempt = nextAttempt_,
      .up = up_,
      .since = up_ ? since_ : std::nullopt,
      .tunnel = up_ ? tunnel_ : Tunnel{},
      .networkUsable = networkUsable_,
  };
}

void Machine::startAttempt() {
  unschedule();
  ++attemptId_;
  ++number_;
  attempting_ = true;
  retryAtOnce_ = false;
  actions_.emplace_back(action::StartAttempt{attemptId_, number_, target_, up_ && stalled_});
}

void Machine::cancelAttempt() {
  if (!attempting_) return;
  // The outcome that still comes names an attempt no longer under way.
  attempting_ = false;
  actions_.emplace_back(action::CancelAttempt{});
}

void Machine::schedule(TimePoint at) {
  nextAttempt_ = at;
  actions_.emplace_back(action::Schedule{at});
}

void Machine::unschedule() {
  if (!nextAttempt_) return;
  nextAttempt_.reset();
  actions_.emplace_back(action::Unschedule{});
}

void Machine::setDown() {
  up_ = false;
  stalled_ = false;
  tunnel_ = {};
  since_.reset();
}

void Machine::retryNow() {
  failures_ = 0;
  // What failed for good may work on another network or after a resume.
  if (failed_) {
    failed_ = false;
    permanentFailures_ = 0;
  }
  if (attempting_) {
    // The attempt under way may have started on the old network: if it
    // fails, the next one follows at once.
    retryAtOnce_ = true;
    return;
  }
  if (!canAttempt()) return;
  // A tunnel that carries traffic is left alone; a stalled one is
  // restarted at once.
  if (!up_ || stalled_) startAttempt();
}

void Machine::afterFailure(TimePoint now, bool counted) {
  // Without a network the machine waits for one; the failure says nothing
  // about the server.
  if (!canAttempt()) return;
  if (counted) ++failures_;
  if (failures_ == 0) return startAttempt();
  std::chrono::seconds wait = config_.firstRetry;
  for (std::uint32_t i = 1; i < failures_ && wait < config_.longestWait; ++i) wait *= 2;
  schedule(now + std::min(wait, config_.longestWait));
}

void Machine::resetProgress() {
  number_ = 0;
  failures_ = 0;
  retryAtOnce_ = false;
  lastFailure_.clear();
  failureDetail_.clear();
  permanentFailures_ = 0;
  failed_ = false;
}

void Machine::restartStalled(TimePoint now) {
  if (config_.stallRestart.count() > 0) return schedule(now + config_.stallRestart);
  if (canAttempt()) startAttempt();
}

void Machine::on(const event::UserConnect& e, TimePoint) {
  Target wanted = e.target;
  wanted.Connected = true;
  // The tunnel to that target carries traffic: taking it down would only
  // lose what it carries.
  if (wanted == target_ && up_ && !stalled_ && !attempting_ && !takingDown_) return;
  const bool sameDead = wanted == target_ && up_ && stalled_;
  target_ = std::move(wanted);
  takingDown_ = false;
  reached_ = false;
  // A stalled tunnel to the same target is still the one up: the attempt
  // replaces it. Another target's profile ends the old one anyway.
  stalled_ = sameDead;
  resetProgress();
  cancelAttempt();
  // The user asked: tried at once, network or not.
  startAttempt();
}

void Machine::on(const event::UserDisconnect&, TimePoint) {
  target_ = Target{};
  reached_ = false;
  resetProgress();
  cancelAttempt();
  unschedule();
  takingDown_ = true;
  actions_.emplace_back(action::TakeDown{});
}

void Machine::on(const event::TakenDown&, TimePoint) {
  // A connect that came meanwhile has the last word.
  if (!takingDown_) return;
  takingDown_ = false;
  setDown();
}

void Machine::on(const event::AttemptSucceeded& e, TimePoint now) {
  if (!attempting_ || e.attempt != attemptId_) return;
  attempting_ = false;
  up_ = true;
  stalled_ = false;
  reached_ = true;
  tunnel_ = e.tunnel;
  since_ = now;
  resetProgress();
}

void Machine::on(const event::AttemptFailed& e, TimePoint now) {
  if (!attempting_ || e.attempt != attemptId_) return;
  attempting_ = false;
  setDown();
  lastFailure_ = e.reason;
  failureDetail_ = e.detail;
  if (e.permanent && ++permanentFailures_ >= config_.permanentTries) {
    failed_ = true;
    retryAtOnce_ = false;
    return;
  }
  if (retryAtOnce_) {
    failures_ = 0;
    retryAtOnce_ = false;
    return afterFailure(now, false);
  }
  afterFailure(now, true);
}

void Machine::on(const event::Dropped& e, TimePoint now) {
  // During an attempt its own outcome tells; a drop of an earlier
  // connection (the one an attempt replaced) is not this one's.
  if (!target_.Connected || !up_ || attempting_) return;
  if (!e.instance.empty() && !tunnel_.instance.empty() && e.instance != tunnel_.instance) return;
  setDown();
  lastFailure_ = e.reason;
  failureDetail_.clear();
  unschedule();
  afterFailure(now, false);
}

void Machine::on(const event::Stalled&, TimePoint now) {
  if (!target_.Connected || !up_ || stalled_ || attempting_) return;
  stalled_ = true;
  restartStalled(now);
}

void Machine::on(const event::TrafficSeen&, TimePoint) {
  if (!stalled_ || attempting_) return;
  stalled_ = false;
  unschedule();
}

void Machine::on(const event::NetworkChanged&, TimePoint) {
  if (target_.Connected) retryNow();
}

void Machine::on(const event::NetworkGone&, TimePoint) {
  networkUsable_ = false;
  // Nothing is tried until it is back; an attempt under way ends by itself.
  if (!attempting_) unschedule();
}

void Machine::on(const event::NetworkBack&, TimePoint) {
  networkUsable_ = true;
  if (target_.Connected) retryNow();
}

void Machine::on(const event::Sleep&, TimePoint) {
  asleep_ = true;
  cancelAttempt();
  unschedule();
}

void Machine::on(const event::Resume&, TimePoint) {
  asleep_ = false;
  if (target_.Connected) retryNow();
}

void Machine::on(const event::Due&, TimePoint now) {
  if (!nextAttempt_ || now < *nextAttempt_) return;
  nextAttempt_.reset();
  if (canAttempt() && !attempting_ && (!up_ || stalled_)) startAttempt();
}

void Machine::on(const event::AccountChanged&, TimePoint) {
  if (target_.Connected) retryNow();
}

void Machine::on(const event::Start& e, TimePoint) {
  target_ = e.saved;
  if (!target_.Connected && e.boot && e.autoConnect && e.selection.Connected) target_ = e.selection;
  if (!target_.Connected) return;
  if (e.up) {
    // The tunnel outlived the service: it is taken as it is, from a time
    // not known.
    up_ = true;
    reached_ = true;
    tunnel_ = *e.up;
    return;
  }
  if (canAttempt()) startAttempt();
}

}  // namespace quellor::supervisor
