// The supervisor carrying out its machine's actions: on whose thread an
// attempt runs, what a cancel reaches, what is saved and when, against a
// fake connection, store and scheduler and a fake clock.
#include "supervisor/supervisor.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <deque>
#include <optional>
#include <thread>

#include "supervisor/worker.h"

namespace quellor::supervisor {
namespace {

using namespace std::chrono_literals;

const Target kAms{true, "ams.example", "openvpn256"};
const Target kFra{true, "fra.example", "scintra"};

class FakeConnection final : public Connection {
 public:
  // The outcomes of the next Ups, in order; an Up beyond them succeeds.
  std::deque<Result<Tunnel>> outcomes;
  std::vector<std::string> ups;
  int cancels = 0;

  Result<Tunnel> Up(const Target& target, bool replaceDead, const process::CancelToken& cancel) override {
    ups.push_back(target.ServerHostname + (replaceDead ? " replacing" : ""));
    if (cancel.Canceled()) return {{}, Error::ToolFailed("canceled")};
    if (outcomes.empty()) return {{"/ac/" + std::to_string(ups.size()), "tun0"}, {}};
    Result<Tunnel> next = outcomes.front();
    outcomes.pop_front();
    return next;
  }
  void CancelUp() override { ++cancels; }
};

class FakeStore final : public TargetStore {
 public:
  std::vector<Target> saved;
  Error fail;
  // While `fail` is set, nothing is added to `saved`, so `saved` lists exactly the targets that
  // were stored.
  Error Save(const Target& target) override {
    if (!fail.ok()) return fail;
    saved.push_back(target);
    return {};
  }
};

// Runs jobs only when the test says.
class ManualScheduler final : public Scheduler {
 public:
  void Run(std::function<void()> job) override { jobs.push_back(std::move(job)); }
  // There is one place for a timed job, and a later call replaces the job held there.
  void RunAt(TimePoint at, std::function<void()> job) override {
    timedAt = at;
    timed = std::move(job);
  }
  void CancelTimed() override {
    timedAt.reset();
    timed = nullptr;
  }
  // Also runs jobs that are queued by the jobs it runs. Each one is taken off the queue before it
  // is called, so that it can add to the queue.
  void RunJobs() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
  // The place is cleared before the call, since the job may schedule the next one and clearing
  // afterwards would lose it. It needs a timed job to be set, and it does not look at the clock: a
  // test moves now_ forward first.
  void FireTimed() {
    auto job = std::move(timed);
    timedAt.reset();
    job();
  }
  std::deque<std::function<void()>> jobs;
  std::optional<TimePoint> timedAt;
  std::function<void()> timed;
};

class SupervisorTest : public ::testing::Test {
 protected:
  Result<Tunnel> connect(const Target& target) {
    return supervisor_.Connect(target, [&](bool replaceDead, const process::CancelToken& cancel) {
      return connection_.Up(target, replaceDead, cancel);
    });
  }

  TimePoint now_{};
  FakeConnection connection_;
  FakeStore store_;
  ManualScheduler scheduler_;
  // Declared last, because it is built from references to the members above and has to be
  // destroyed before them. The clock reads now_ at every call, so a test moves time by changing
  // now_.
  Supervisor supervisor_{connection_, store_, scheduler_, Config{}, [this] { return now_; }};
};

TEST_F(SupervisorTest, TheUsersAttemptRunsOnTheCallerAndTheRetriesOnTheScheduler) {
  std::vector<std::string> seen;
  supervisor_.SetListener([&](const Status& s) { seen.push_back(StateWord(s.state)); });
  connection_.outcomes.push_back({{}, Error::ToolFailed("nmcli connection up: exit status 4: timed out")});

  Result<Tunnel> first = connect(kAms);
  EXPECT_EQ(first.err.message(), "nmcli connection up: exit status 4: timed out");
  EXPECT_EQ(connection_.ups, std::vector<std::string>{"ams.example"});
  // Up has been called with nothing queued, so the first attempt ran within Connect itself. Its
  // failure left just a timer, due after the first wait of 1 s.
  EXPECT_TRUE(scheduler_.jobs.empty());
  EXPECT_EQ(scheduler_.timedAt, now_ + 1s);
  EXPECT_EQ(supervisor_.Snapshot().lastFailure, "nmcli connection up: exit status 4: timed out");

  now_ += 1s;
  scheduler_.FireTimed();
  // The timer does not make the attempt; it queues a job for it, and Up is called when that job
  // runs.
  ASSERT_EQ(scheduler_.jobs.size(), 1u);
  scheduler_.RunJobs();
  EXPECT_EQ(connection_.ups, (std::vector<std::string>{"ams.example", "ams.example"}));
  const Status status = supervisor_.Snapshot();
  EXPECT_EQ(status.state, State::kConnected);
  EXPECT_EQ(status.tunnel, (Tunnel{"/ac/2", "tun0"}));
  // Saved once, at the user's connect. A retry goes to the same target and writes nothing.
  EXPECT_EQ(store_.saved, std::vector<Target>{kAms});
  // The listener hears of the connect, the failure, the retry and the success, even where the
  // state's word stays the same.
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "connecting", "connecting", "connected"}));
}

TEST_F(SupervisorTest, AConnectToTheTargetUpRunsNothingAndAPermanentFailureStops) {
  ASSERT_TRUE(connect(kAms).err.ok());
  const Result<Tunnel> again = connect(kAms);
  EXPECT_TRUE(again.err.ok());
  EXPECT_EQ(again.value, (Tunnel{"/ac/1", "tun0"}));
  EXPECT_EQ(connection_.ups.size(), 1u);
  EXPECT_EQ(supervisor_.Snapshot().state, State::kConnected);

  // Rejected: no retry can mend it. The user's words first, the tool's
  // after.
  for (int i = 0; i < 3; ++i) {
    connection_.outcomes.push_back(
        {{}, Error::Rejected(FailureMessage("the pptp plugin of NetworkManager is not installed",
                                            "The VPN service 'org.freedesktop.NetworkManager.pptp' was not installed."))});
  }
  EXPECT_FALSE(connect(kFra).err.ok());
  for (int i = 0; i < 2; ++i) {
    now_ += 10s;
    scheduler_.FireTimed();
    scheduler_.RunJobs();
  }
  const Status failed = supervisor_.Snapshot();
  EXPECT_EQ(failed.state, State::kFailed);
  EXPECT_EQ(connection_.ups.size(), 4u);
  EXPECT_FALSE(scheduler_.timedAt);
  EXPECT_EQ(failed.lastFailure, "the pptp plugin of NetworkManager is not installed");
  EXPECT_EQ(failed.failureDetail, "The VPN service 'org.freedesktop.NetworkManager.pptp' was not installed.");
}

// The target is saved before anything else is done, for a connect and a disconnect alike. If that
// fails, the caller gets the store's error, no attempt or take-down runs, and the state stays as
// it was.
TEST_F(SupervisorTest, ATargetThatCannotBeSavedChangesNothing) {
  store_.fail = Error::IOError("write /etc/quellor/target.json: no space left on device");
  EXPECT_EQ(connect(kAms).err, store_.fail);
  EXPECT_TRUE(connection_.ups.empty());
  EXPECT_EQ(supervisor_.Snapshot().state, State::kDisconnected);

  store_.fail = {};
  ASSERT_TRUE(connect(kAms).err.ok());
  store_.fail = Error::IOError("write: read-only file system");
  bool tookDown = false;
  EXPECT_EQ(supervisor_.Disconnect([&] { tookDown = true; }), store_.fail);
  EXPECT_FALSE(tookDown);
  EXPECT_EQ(supervisor_.Snapshot().state, State::kConnected);
  EXPECT_EQ(connection_.cancels, 0);
}

TEST_F(SupervisorTest, DisconnectCancelsTheAttemptUnderWayOnAnyThread) {
  // The user's attempt, blocked in its tool until it is canceled.
  std::atomic<bool> entered{false};
  Result<Tunnel> outcome;
  std::thread user([&] {
    outcome = supervisor_.Connect(kAms, [&](bool, const process::CancelToken& cancel) -> Result<Tunnel> {
      entered = true;
      pollfd p{cancel.Fd(), POLLIN, 0};
      ::poll(&p, 1, 60'000);
      return {{}, Error::ToolFailed("nmcli connection up: canceled")};
    });
  });
  while (!entered) std::this_thread::yield();
  bool tookDown = false;
  ASSERT_TRUE(supervisor_.Disconnect([&] { tookDown = true; }).ok());
  user.join();
  EXPECT_TRUE(tookDown);
  EXPECT_EQ(connection_.cancels, 1);
  EXPECT_EQ(outcome.err.message(), "nmcli connection up: canceled");
  EXPECT_EQ(supervisor_.Snapshot().state, State::kDisconnected);
  EXPECT_FALSE(scheduler_.timedAt);
  EXPECT_EQ(store_.saved, (std::vector<Target>{kAms, Target{}}));
}

TEST_F(SupervisorTest, DisconnectDropsAnAttemptThatWaitsForItsThreadAndAPendingOne) {
  ASSERT_TRUE(connect(kAms).err.ok());
  // Names the instance of the first Up, so it counts as a drop. The reconnect is queued as a job
  // and has not run yet.
  supervisor_.Post(event::Dropped{"the VPN service stopped unexpectedly", "/ac/1"});
  ASSERT_EQ(scheduler_.jobs.size(), 1u);
  ASSERT_TRUE(supervisor_.Disconnect([] {}).ok());
  // The queued job still runs, but its attempt was canceled by then and must not reach Up, so
  // `ups` keeps its single entry.
  scheduler_.RunJobs();
  EXPECT_EQ(connection_.ups, std::vector<std::string>{"ams.example"});

  connection_.outcomes.push_back({{}, Error::ToolFailed("exit status 4")});
  ASSERT_FALSE(connect(kFra).err.ok());
  // The second half covers the other case: the attempt has failed and its retry waits on the
  // timer, which Disconnect has to clear.
  ASSERT_TRUE(scheduler_.timedAt);
  ASSERT_TRUE(supervisor_.Disconnect([] {}).ok());
  EXPECT_FALSE(scheduler_.timedAt);
  EXPECT_EQ(supervisor_.Snapshot().state, State::kDisconnected);
}

TEST_F(SupervisorTest, StartSavesTheTargetAutoConnectMadeAndConnectsOnTheScheduler) {
  ASSERT_TRUE(supervisor_.Start({.saved = {}, .boot = true, .autoConnect = true, .selection = kFra}).ok());
  // Nothing was saved before, so the target chosen by auto-connect has to be written. Otherwise a
  // restart of the service alone would find no target, as auto-connect applies at boot.
  EXPECT_EQ(store_.saved, std::vector<Target>{kFra});
  scheduler_.RunJobs();
  EXPECT_EQ(connection_.ups, std::vector<std::string>{"fra.example"});
  EXPECT_EQ(supervisor_.Snapshot().state, State::kConnected);

  // The same target at the next start is not written again.
  FakeStore store;
  Supervisor again(connection_, store, scheduler_);
  ASSERT_TRUE(again.Start({.saved = kFra, .boot = true, .autoConnect = true, .selection = kFra}).ok());
  EXPECT_TRUE(store.saved.empty());
}

TEST(WorkerThreadTest, RunsJobsInOrderAndTheTimedJobWhenDue) {
  WorkerThread worker;
  Mutex mu;
  CondVar done;
  std::vector<std::string> ran;
  auto record = [&](std::string what) {
    // `what` is captured by value because the parameter is gone by the time the job runs; the
    // mutex, the condition and the list outlive the call.
    return [&, what] {
      MutexLock lock(mu);
      ran.push_back(what);
      done.SignalAll();
    };
  };
  worker.RunAt(Clock::now() + 3600s, record("never"));
  // Takes the place of the job due in an hour. The 20 ms leave room for the two plain jobs, which
  // are queued later but expected first.
  worker.RunAt(Clock::now() + 20ms, record("timed"));
  worker.Run(record("first"));
  worker.Run(record("second"));
  MutexLock lock(mu);
  const TimePoint deadline = Clock::now() + 10s;
  // The lock is held except while waiting, so the list is never read during a push. The loop
  // checks the count again after every wake-up and gives up at the deadline.
  while (ran.size() < 3 && done.WaitUntil(mu, deadline)) {
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "timed"}));
}

// The retry after a failure is the only job of a worker that has nothing
// else to do: it must wake for it by itself, also when it already sleeps
// towards a later time, and never for one canceled.
TEST(WorkerThreadTest, ATimedJobOnAnIdleWorkerRunsByItself) {
  Mutex mu;
  CondVar done;
  std::vector<std::string> ran;
  auto record = [&](std::string what) {
    return [&, what] {
      MutexLock lock(mu);
      ran.push_back(what);
      done.SignalAll();
    };
  };
  auto waitFor = [&](std::size_t count) {
    MutexLock lock(mu);
    const TimePoint deadline = Clock::now() + 5s;
    while (ran.size() < count && done.WaitUntil(mu, deadline)) {
    }
    return ran;
  };
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> before;  // a timed job set first, left to sleep on
  };
  for (const Case& c : {Case{"waiting for nothing", std::nullopt}, Case{"sleeping towards an hour", 3600'000ms}}) {
    SCOPED_TRACE(c.name);
    {
      MutexLock lock(mu);
      ran.clear();
    }
    WorkerThread worker;
    if (c.before) {
      worker.RunAt(Clock::now() + *c.before, record("later"));
      std::this_thread::sleep_for(20ms);  // asleep on it by now
    }
    worker.RunAt(Clock::now() + 20ms, record("retry"));
    EXPECT_EQ(waitFor(1), std::vector<std::string>{"retry"});
  }

  {
    MutexLock lock(mu);
    ran.clear();
  }
  WorkerThread worker;
  worker.RunAt(Clock::now() + 20ms, record("canceled"));
  worker.CancelTimed();
  worker.Run(record("job"));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(waitFor(1), std::vector<std::string>{"job"});
}

}  // namespace
}  // namespace quellor::supervisor
