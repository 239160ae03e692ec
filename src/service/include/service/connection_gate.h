// Admits one operation on the host's connection at a time (profile
// writing, bringing it up or down, routes, the relay), with two exceptions
// to first come, first served:
// - a disconnect or logout never waits behind a connect: it cancels every
//   connect that came before it, running or waiting, whose tool is then
//   killed;
// - disconnects that come while one is waiting or running join it and get
//   its outcome, so a flood of them behind a hung tool ends within one
//   tool limit instead of queueing one tool run each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "service/outcome.h"
#include "process/runner.h"

namespace quellor::service {

// The gate is itself the capability "in turn": code that must run inside a
// step says so with REQUIRES(gate), and each step begins with AssertInTurn().
class CAPABILITY("connection gate") ConnectionGate {
 public:
  using ConnectStep = std::function<void(const process::CancelToken& cancel)>;
  using DisconnectStep = std::function<Outcome()>;

  // Runs `step` in its turn with a token that a later disconnect cancels.
  // False, without running it, when a disconnect came after this call
  // began and before the turn.
  bool Connect(const ConnectStep& step);

  // Cancels the connects that came before, then runs `step` in its turn,
  // unless a disconnect with the same `key` is waiting or running: then
  // its outcome is this one's too. Disconnects of different keys (another
  // server, or with and without ending the relay) do not join.
  // Joined disconnects share the outcome.
  Outcome Disconnect(const std::string& key, const DisconnectStep& step);

  // Cancels the connects that came before, without a disconnect.
  void CancelConnects();

  // Runs `step` in its turn; nothing cancels it.
  void Exclusive(const std::function<void()>& step);

  // Tells the thread-safety analysis that the caller is a step this gate
  // runs (the analysis cannot follow the turn into a callback). No check
  // at run time.
  void AssertInTurn() const ASSERT_CAPABILITY(this) {}

 private:
  struct Flight;

  void cancelConnectsLocked() REQUIRES(mutex_);

  // Lock order: turn_ before mutex_. mutex_ is only held for bookkeeping,
  // never across a step.
  std::mutex turn_;  // held by the one operation under way
  Mutex mutex_;
  // Counts the disconnects so far; a connect that sees it change between
  // its call and its turn was canceled.
  std::uint64_t cancels_ GUARDED_BY(mutex_) = 0;
  // The token of the connect under way, if any.
  std::shared_ptr<process::CancelToken> connecting_ GUARDED_BY(mutex_);
  // The disconnect waiting or running, if any.
  std::shared_ptr<Flight> flight_ GUARDED_BY(mutex_);
};

}  // namespace quellor::service
