// The supervisor keeps the connection equal to the target. It hands every
// event to the Machine under one lock and carries the actions out through
// three seams: the Connection that brings the tunnel up, the TargetStore
// that keeps the target across restarts, and the Scheduler that runs
// attempts and times the next one. The user's own connect runs its first
// attempt on the caller's thread, so that the request answers with its
// outcome; every other attempt runs on the scheduler's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "supervisor/machine.h"
#include "process/runner.h"

namespace quellor::supervisor {

class Connection {
 public:
  virtual ~Connection() = default;
  // Brings the tunnel up for `target` (again, when it is up) and returns
  // once it is up, has failed or was canceled. A canceled `cancel` at the
  // moment the attempt gets its turn ends it before any step. With
  // `replaceDead`, the connection still up carries nothing and is taken
  // down first; without it, one found already active is taken as up.
  // A failure's message is the reason in the user's words, optionally
  // followed by a line with the tool's own (FailureMessage); a Rejected
  // error is one no retry can mend.
  virtual Result<Tunnel> Up(const Target& target, bool replaceDead, const process::CancelToken& cancel) = 0;
  // Ends the Up that has its turn now, from any thread; quiet when none
  // has. Called after the attempt's token was canceled.
  virtual void CancelUp() = 0;
};

// The message of a failed Up: the reason, then the tool's words when
// they differ from it.
std::string FailureMessage(const std::string& reason, const std::string& detail);
// Whether `err`, from Up, is a failure no retry can mend.
inline bool IsPermanent(const Error& err) { return err.IsRejected(); }

class TargetStore {
 public:
  virtual ~TargetStore() = default;
  virtual Error Save(const Target& target) = 0;
};

// Runs the supervisor's background work on a thread of its own.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `job` soon; jobs run one at a time, in the order given.
  virtual void Run(std::function<void()> job) = 0;
  // Runs `job` at `at` (at once when it has passed), in place of an
  // earlier timed job that has not run yet.
  virtual void RunAt(TimePoint at, std::function<void()> job) = 0;
  virtual void CancelTimed() = 0;
};

class Supervisor {
 public:
  // `now` stands for the steady clock (empty: the clock itself).
  Supervisor(Connection& connection, TargetStore& store, Scheduler& scheduler, Config config = {},
             std::function<TimePoint()> now = {});
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Called with the new status after every event that changed it, in
  // order, with the supervisor's lock held: it must not call back and
  // must return quickly.
  using Listener = std::function<void(const Status&)>;
  void SetListener(Listener listener) EXCLUDES(mu_);

  // At service start, with what the store holds in `start.saved`: a
  // target that auto-connect made is saved (the error says it could not
  // be; the connection is made all the same). The network's state at
  // start is posted before.
  Error Start(const event::Start& start) EXCLUDES(saveMu_, mu_);

  // The user's connect: `target` becomes the target, saved first (an error
  // from the save changes nothing and is returned); the attempt under way
  // and any pending one are canceled, and `up` runs now, on the calling
  // thread, as the first attempt. Its outcome is returned, and a failure
  // schedules the next attempt like any failure.
  using UpStep = std::function<Result<Tunnel>(bool replaceDead, const process::CancelToken& cancel)>;
  Result<Tunnel> Connect(const Target& target, const UpStep& up) EXCLUDES(saveMu_, mu_);

  // The user's disconnect (and logout): the target becomes "disconnected",
  // saved first (an error from the save changes nothing and is returned);
  // the attempt under way is canceled and any pending one dropped, then
  // `takeDown` runs on the calling thread.
  Error Disconnect(const std::function<void()>& takeDown) EXCLUDES(saveMu_, mu_);

  // An event from the system (drops, stalls, the network, sleep); from
  // any thread.
  void Post(const Event& event) EXCLUDES(mu_);

  Status Snapshot() const EXCLUDES(mu_);

 private:
  // Hands `event` to the machine and carries out its actions. A
  // StartAttempt is given to the scheduler, or, when `keepStart`, returned
  // for the caller to run; TakeDown is the caller's (Disconnect).
  std::optional<action::StartAttempt> handleLocked(const Event& event, bool keepStart) REQUIRES(mu_);
  void runAttempt(const action::StartAttempt& start, const std::shared_ptr<process::CancelToken>& token)
      EXCLUDES(mu_);
  // The outcome of an attempt as the event that tells it.
  static Event outcome(std::uint64_t attempt, const Result<Tunnel>& result);
  TimePoint now() const { return now_ ? now_() : Clock::now(); }

  Connection& connection_;
  TargetStore& store_;
  Scheduler& scheduler_;
  std::function<TimePoint()> now_;

  // Lock order: saveMu_, then mu_. saveMu_ orders the user's changes of
  // the target with their saves, so that the file and the machine agree;
  // mu_ is never held across a save or an attempt.
  Mutex saveMu_ ACQUIRED_BEFORE(mu_);
  Target saved_ GUARDED_BY(saveMu_);
  mutable Mutex mu_;
  Machine machine_ GUARDED_BY(mu_);
  Status last_ GUARDED_BY(mu_);
  Listener listener_ GUARDED_BY(mu_);
  // The token of the attempt under way or last started.
  std::shared_ptr<process::CancelToken> token_ GUARDED_BY(mu_);
};

}  // namespace quellor::supervisor
