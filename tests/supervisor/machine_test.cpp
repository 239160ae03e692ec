// The supervisor's state machine as one table: from the state a sequence of
// events leads to, one more event gives these actions and this state. Time
// is a fake clock in whole and half seconds from the start; an attempt's
// outcome with attempt 0 names the attempt started last.
#include "supervisor/machine.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quellor::supervisor {
namespace {

using namespace std::chrono_literals;

// The two targets differ in host and protocol, so the host in a "start" text tells which of them
// the machine chose. An empty Target, as in `.saved = {}`, means that nothing is wanted.
const Target kAms{true, "ams.example", "openvpn256"};
const Target kFra{true, "fra.example", "scintra"};
// The clock's epoch. No step reads the real time, so a row that sleeps for 600 s costs nothing.
const TimePoint kT0{};

// One event and the moment the machine is told of it. Time passing does nothing by itself here: a
// retry comes about because a Due step is written into the row.
struct Step {
  double at;  // seconds from kT0
  Event event;
};

// Runs a machine through its steps and tells its actions as text.
class Harness {
 public:
  // Hands one step to the machine and returns its actions as text, in the order the machine gave
  // them. The step is const and may be shared by many rows, as those of kConnected are, so the
  // attempt is filled into a copy.
  std::vector<std::string> Apply(const Step& step) {
    Event event = step.event;
    // Only an outcome left at 0 is filled in. A row that means an older attempt writes its id:
    // after two connects, AttemptFailed{1, "canceled"} goes through unchanged, and the machine has
    // to ignore it because attempt 1 was replaced.
    if (auto* ok = std::get_if<event::AttemptSucceeded>(&event); ok && ok->attempt == 0) ok->attempt = last_;
    if (auto* failed = std::get_if<event::AttemptFailed>(&event); failed && failed->attempt == 0) {
      failed->attempt = last_;
    }
    // The cast is explicit because fractional seconds do not convert to whole clock ticks by
    // themselves. 0.5 becomes half a second's worth of ticks.
    const TimePoint now = kT0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.at));
    std::vector<std::string> said;
    // Every action has to go through describe, also those of the steps that merely lead up to the
    // tested one, because describe notes the attempt id that the next outcome needs.
    for (const Action& a : machine_.Handle(event, now)) said.push_back(describe(a, now));
    return said;
  }
  const Machine& machine() const { return machine_; }

 private:
  std::string describe(const Action& a, TimePoint now) {
    std::ostringstream out;
    if (const auto* start = std::get_if<action::StartAttempt>(&a)) {
      last_ = start->attempt;
      out << "start " << start->number << " " << start->target.ServerHostname
          << (start->replaceDead ? " replacing" : "");
    } else if (std::holds_alternative<action::CancelAttempt>(a)) {
      out << "cancel";
    } else if (const auto* schedule = std::get_if<action::Schedule>(&a)) {
      out << "schedule in " << std::chrono::duration<double>(schedule->at - now).count() << "s";
    } else if (std::holds_alternative<action::Unschedule>(a)) {
      out << "unschedule";
    } else if (std::holds_alternative<action::TakeDown>(a)) {
      out << "take down";
    }
    return out.str();
  }

  Machine machine_;
  // Stays 0 until the first StartAttempt, so an outcome is meaningful only after a step that
  // started an attempt.
  std::uint64_t last_ = 0;
};

event::AttemptSucceeded ok(std::string instance = "/ac/1") { return {0, {std::move(instance), "tun0"}}; }
event::AttemptFailed failed(std::string reason = "timed out") { return {0, std::move(reason)}; }
event::AttemptFailed refused() { return {0, "the pptp plugin is not installed", true, "'pptp' was not installed."}; }

// A connect whose first `n` attempts failed, each retry made when due: the
// last failure came at the returned steps' last time.
std::vector<Step> failing(int n) {
  // UserConnect starts the first attempt itself, so no Due comes before the first failure. The
  // loop adds the other n - 1 failures. n has to be at least 1, as failing(0) would give the same
  // steps as failing(1).
  std::vector<Step> steps{{0, event::UserConnect{kAms}}, {0, failed()}};
  // `at` is the time of the latest failure and `wait` the delay that follows it, before the cap is
  // applied.
  double at = 0, wait = 1;
  for (int i = 1; i < n; ++i) {
    // This repeats the machine's backoff, so that each Due falls exactly when the retry is
    // scheduled; the machine does nothing on an earlier one. With n = 6 the failures come at 0, 1,
    // 3, 7, 15 and 31 s. The next wait would be 32 s, is cut to 30, and ends at the 61 s used in
    // the row about the cap.
    at += std::min(wait, 30.0);
    wait *= 2;
    steps.push_back({at, event::Due{}});
    steps.push_back({at, failed()});
  }
  return steps;
}

// A connect whose first `n` attempts failed for good, each retry made when
// due (at 1 s, 3 s).
std::vector<Step> permanentFailing(int n) {
  std::vector<Step> steps{{0, event::UserConnect{kAms}}, {0, refused()}};
  const double due[] = {1, 3};
  for (int i = 1; i < n; ++i) {
    steps.push_back({due[i - 1], event::Due{}});
    steps.push_back({due[i - 1], refused()});
  }
  return steps;
}

// Appends more steps to a shared beginning. The left side is taken by value, so kConnected itself
// is never changed. The right side has to be spelled std::vector<Step>{...}, because a bare braced
// list cannot be an operand.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The usual beginning for rows about a working tunnel: connected to kAms since 0 s as instance
// "/ac/1". It has to stay below kAms, since these objects are initialized in the order they are
// written.
const std::vector<Step> kConnected{{0, event::UserConnect{kAms}}, {0, ok()}};

// One line of the table. The actions of the `given` steps are not compared, so `actions` holds
// those of `when` alone, and an empty list demands that the machine does nothing.
struct Row {
  const char* name;
  std::vector<Step> given;
  Step when;
  std::vector<std::string> actions;
  State state;
};

TEST(MachineTest, Table) {
  const Row rows[] = {
      // The user's connect and the first attempt.
      {"connect tries at once", {}, {0, event::UserConnect{kAms}}, {"start 1 ams.example"}, State::kConnecting},
      {"network or not", {{0, event::NetworkGone{}}}, {0, event::UserConnect{kAms}}, {"start 1 ams.example"},
       State::kConnecting},
      {"the attempt succeeds", {{0, event::UserConnect{kAms}}}, {1, ok()}, {}, State::kConnected},
      {"a second connect replaces the attempt", {{0, event::UserConnect{kAms}}}, {1, event::UserConnect{kFra}},
       {"cancel", "start 1 fra.example"}, State::kConnecting},
      {"the replaced attempt's outcome does not count",
       {{0, event::UserConnect{kAms}}, {1, event::UserConnect{kFra}}}, {2, event::AttemptFailed{1, "canceled"}},
       {}, State::kConnecting},
      {"connect while connected brings it up again", kConnected, {5, event::UserConnect{kFra}},
       {"start 1 fra.example"}, State::kConnecting},

      // Failed attempts and the backoff.
      {"first failure waits 1 s", {{0, event::UserConnect{kAms}}}, {0, failed()}, {"schedule in 1s"},
       State::kConnecting},
      {"not before it is due", failing(1), {0.5, event::Due{}}, {}, State::kConnecting},
      {"the retry when due", failing(1), {1, event::Due{}}, {"start 2 ams.example"}, State::kConnecting},
      {"second failure waits 2 s", failing(1) + std::vector<Step>{{1, event::Due{}}}, {1, failed()},
       {"schedule in 2s"}, State::kConnecting},
      {"fifth failure waits 16 s", failing(4) + std::vector<Step>{{15, event::Due{}}}, {15, failed()},
       {"schedule in 16s"}, State::kConnecting},
      {"the wait stops growing at 30 s", failing(6) + std::vector<Step>{{61, event::Due{}}}, {61, failed()},
       {"schedule in 30s"}, State::kConnecting},

      // Drops.
      {"a drop tries again at once", kConnected, {10, event::Dropped{"service stopped", "/ac/1"}},
       {"start 1 ams.example"}, State::kReconnecting},
      {"a failed reconnect waits 1 s",
       kConnected + std::vector<Step>{{10, event::Dropped{"service stopped", ""}}}, {11, failed()},
       {"schedule in 1s"}, State::kReconnecting},
      {"the end of an earlier connection is no drop", kConnected, {10, event::Dropped{"user", "/ac/0"}}, {},
       State::kConnected},
      {"a drop during an attempt is left to its outcome", {{0, event::UserConnect{kAms}}},
       {1, event::Dropped{"service stopped", ""}}, {}, State::kConnecting},
      {"a drop without a network waits for one", kConnected + std::vector<Step>{{5, event::NetworkGone{}}},
       {6, event::Dropped{"device disconnected", ""}}, {}, State::kWaitingForNetwork},

      // A tunnel that carries nothing: the watch has probed the server.
      {"a stall replaces the dead tunnel at once", kConnected, {20, event::Stalled{}},
       {"start 1 ams.example replacing"},
       State::kReconnecting},
      {"the restart brings it back", kConnected + std::vector<Step>{{20, event::Stalled{}}}, {21, ok("/ac/2")}, {},
       State::kConnected},
      {"the restarted connection's predecessor ending is no drop",
       kConnected + std::vector<Step>{{20, event::Stalled{}}, {21, ok("/ac/2")}},
       {21, event::Dropped{"user", "/ac/1"}}, {}, State::kConnected},
      {"nor its device going away while the restart runs", kConnected + std::vector<Step>{{20, event::Stalled{}}},
       {20.5, event::Dropped{"the tunnel device tun0 went away", ""}}, {}, State::kReconnecting},
      {"a stall without a network waits for one",
       kConnected + std::vector<Step>{{5, event::NetworkGone{}}}, {20, event::Stalled{}}, {},
       State::kReconnecting},
      {"and restarts when it is back",
       kConnected + std::vector<Step>{{5, event::NetworkGone{}}, {20, event::Stalled{}}}, {30, event::NetworkBack{}},
       {"start 1 ams.example replacing"}, State::kReconnecting},

      // Our tunnel, exactly.
      {"another VPN's end is no drop", kConnected, {10, event::Dropped{"disconnected by the user", "/ac/9"}}, {},
       State::kConnected},
      {"a connect to the target up changes nothing", kConnected, {5, event::UserConnect{kAms}}, {},
       State::kConnected},
      {"a connect to the target up but stalled restarts it",
       kConnected + std::vector<Step>{{5, event::NetworkGone{}}, {20, event::Stalled{}}},
       {21, event::UserConnect{kAms}}, {"start 1 ams.example replacing"}, State::kConnecting},
      {"a connect to another target is no replacement", kConnected + std::vector<Step>{{20, event::Stalled{}}},
       {21, event::UserConnect{kFra}}, {"cancel", "start 1 fra.example"}, State::kConnecting},
      {"our device going away is a drop", kConnected, {10, event::Dropped{"the tunnel device tun0 went away", "/ac/1"}},
       {"start 1 ams.example"}, State::kReconnecting},
      {"a switched-from tunnel's device going away late is none",
       kConnected + std::vector<Step>{{5, event::UserConnect{kFra}}, {6, ok("/ac/2")}},
       {6.5, event::Dropped{"the tunnel device tun0 went away", "/ac/1"}}, {}, State::kConnected},
      {"NetworkManager leaving the bus drops whatever is up", kConnected,
       {10, event::Dropped{"NetworkManager stopped", ""}}, {"start 1 ams.example"}, State::kReconnecting},

      // Failures no retry can mend.
      {"a permanent failure is tried again", {{0, event::UserConnect{kAms}}}, {0, refused()}, {"schedule in 1s"},
       State::kConnecting},
      {"a transient one between does not count",
       {{0, event::UserConnect{kAms}}, {0, refused()}, {1, event::Due{}}, {1, failed()}, {3, event::Due{}}},
       {3, refused()}, {"schedule in 4s"}, State::kConnecting},
      {"the third stops: failed", permanentFailing(2) + std::vector<Step>{{3, event::Due{}}}, {3, refused()}, {},
       State::kFailed},
      {"failed: nothing is due", permanentFailing(3), {60, event::Due{}}, {}, State::kFailed},
      {"failed: the user's connect tries again", permanentFailing(3), {60, event::UserConnect{kAms}},
       {"start 1 ams.example"}, State::kConnecting},
      {"failed: a network change tries again", permanentFailing(3), {60, event::NetworkChanged{}},
       {"start 4 ams.example"}, State::kConnecting},
      {"failed: a resume tries again", permanentFailing(3) + std::vector<Step>{{10, event::Sleep{}}},
       {60, event::Resume{}}, {"start 4 ams.example"}, State::kConnecting},
      {"failed: a refresh or login tries again", permanentFailing(3), {60, event::AccountChanged{}},
       {"start 4 ams.example"}, State::kConnecting},
      {"an account change leaves a working tunnel alone", kConnected, {60, event::AccountChanged{}}, {},
       State::kConnected},
      {"and hastens a retry that waits", failing(4), {9, event::AccountChanged{}},
       {"unschedule", "start 5 ams.example"}, State::kConnecting},
      {"failed: a disconnect ends it", permanentFailing(3), {60, event::UserDisconnect{}}, {"take down"},
       State::kDisconnecting},

      // Network changes and resume reset the backoff.
      {"a network change during the wait tries at once", failing(4), {9, event::NetworkChanged{}},
       {"unschedule", "start 5 ams.example"}, State::kConnecting},
      {"and the wait starts again at 1 s", failing(4) + std::vector<Step>{{9, event::NetworkChanged{}}},
       {9, failed()}, {"schedule in 1s"}, State::kConnecting},
      {"a change during an attempt makes its failure retry at once",
       {{0, event::UserConnect{kAms}}, {0, event::NetworkChanged{}}}, {1, failed()}, {"start 2 ams.example"},
       State::kConnecting},
      {"a change leaves a working tunnel alone", kConnected, {5, event::NetworkChanged{}}, {}, State::kConnected},
      {"a change during a stalled tunnel's restart waits for its outcome",
       kConnected + std::vector<Step>{{20, event::Stalled{}}, {21, event::NetworkChanged{}}}, {22, failed()},
       {"start 2 ams.example"}, State::kReconnecting},
      {"without a network a failure is not counted", {{0, event::UserConnect{kAms}}, {0, event::NetworkGone{}}},
       {1, failed()}, {}, State::kWaitingForNetwork},
      {"the network going drops the pending attempt", failing(1), {0.5, event::NetworkGone{}}, {"unschedule"},
       State::kWaitingForNetwork},
      {"the network back tries at once", failing(3) + std::vector<Step>{{3.5, event::NetworkGone{}}},
       {20, event::NetworkBack{}}, {"start 4 ams.example"}, State::kConnecting},
      {"sleep cancels the attempt", failing(1) + std::vector<Step>{{1, event::Due{}}}, {1.5, event::Sleep{}},
       {"cancel"}, State::kWaitingForNetwork},
      {"sleep drops the pending attempt", failing(3), {4, event::Sleep{}}, {"unschedule"},
       State::kWaitingForNetwork},
      {"resume tries at once", failing(3) + std::vector<Step>{{4, event::Sleep{}}}, {600, event::Resume{}},
       {"start 4 ams.example"}, State::kConnecting},
      {"and the wait starts again at 1 s",
       failing(3) + std::vector<Step>{{4, event::Sleep{}}, {600, event::Resume{}}}, {601, failed()},
       {"schedule in 1s"}, State::kConnecting},
      {"resume leaves a working tunnel alone", kConnected + std::vector<Step>{{5, event::Sleep{}}},
       {600, event::Resume{}}, {}, State::kConnected},
      {"a drop while asleep waits for the resume", kConnected + std::vector<Step>{{5, event::Sleep{}}},
       {6, event::Dropped{"device disconnected", ""}}, {}, State::kWaitingForNetwork},

      // The user's disconnect.
      {"disconnect during the wait", failing(2), {2, event::UserDisconnect{}}, {"unschedule", "take down"},
       State::kDisconnecting},
      {"disconnect during an attempt", {{0, event::UserConnect{kAms}}}, {0.5, event::UserDisconnect{}},
       {"cancel", "take down"}, State::kDisconnecting},
      {"disconnect while waiting for the network",
       {{0, event::UserConnect{kAms}}, {0, event::NetworkGone{}}, {1, failed()}}, {2, event::UserDisconnect{}},
       {"take down"}, State::kDisconnecting},
      {"the canceled attempt's outcome does not count",
       {{0, event::UserConnect{kAms}}, {0.5, event::UserDisconnect{}}}, {1, ok()}, {}, State::kDisconnecting},
      {"taken down", kConnected + std::vector<Step>{{5, event::UserDisconnect{}}}, {6, event::TakenDown{}}, {},
       State::kDisconnected},
      {"a connect during the take-down wins",
       kConnected + std::vector<Step>{{5, event::UserDisconnect{}}, {5, event::UserConnect{kFra}}},
       {6, event::TakenDown{}}, {}, State::kConnecting},
      {"nothing wanted: a drop does nothing", {}, {1, event::Dropped{"x", ""}}, {}, State::kDisconnected},
      {"nothing wanted: the network back does nothing", {{0, event::NetworkGone{}}}, {1, event::NetworkBack{}}, {},
       State::kDisconnected},
      {"nothing wanted: resume does nothing", {{0, event::Sleep{}}}, {1, event::Resume{}}, {},
       State::kDisconnected},

      // Start: a restart with a target, and auto-connect at boot.
      {"restart with a target", {}, {0, event::Start{.saved = kAms}}, {"start 1 ams.example"},
       State::kConnecting},
      {"restart with the tunnel still up", {}, {0, event::Start{.saved = kAms, .up = Tunnel{"/ac/7", "tun0"}}}, {},
       State::kConnected},
      {"which is then watched like any",
       {{0, event::Start{.saved = kAms, .up = Tunnel{"/ac/7", "tun0"}}}}, {3, event::Dropped{"stopped", "/ac/7"}},
       {"start 1 ams.example"}, State::kReconnecting},
      {"restart with a target but no network", {{0, event::NetworkGone{}}}, {0, event::Start{.saved = kAms}}, {},
       State::kWaitingForNetwork},
      {"restart with nothing wanted", {}, {0, event::Start{.saved = {}}}, {}, State::kDisconnected},
      {"auto-connect at boot", {},
       {0, event::Start{.saved = {}, .boot = true, .autoConnect = true, .selection = kFra}},
       {"start 1 fra.example"}, State::kConnecting},
      {"auto-connect at boot keeps a saved target", {},
       {0, event::Start{.saved = kAms, .boot = true, .autoConnect = true, .selection = kFra}},
       {"start 1 ams.example"}, State::kConnecting},
      {"auto-connect: not at a restart of the service alone", {},
       {0, event::Start{.saved = {}, .boot = false, .autoConnect = true, .selection = kFra}}, {},
       State::kDisconnected},
      {"auto-connect: nothing to connect to", {},
       {0, event::Start{.saved = {}, .boot = true, .autoConnect = true, .selection = {}}}, {},
       State::kDisconnected},
      {"auto-connect off", {}, {0, event::Start{.saved = {}, .boot = true, .selection = kFra}}, {},
       State::kDisconnected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    for (const Step& step : row.given) h.Apply(step);
    EXPECT_EQ(h.Apply(row.when), row.actions);
    EXPECT_STREQ(StateWord(h.machine().state()), StateWord(row.state));
  }
}

TEST(MachineTest, StatusTellsTheAttemptTheLastFailureAndTheNextAttempt) {
  Harness h;
  for (const Step& step : failing(3)) h.Apply(step);
  Status status = h.machine().status();
  EXPECT_EQ(status.target, kAms);
  EXPECT_EQ(status.attempt, 3u);
  EXPECT_EQ(status.lastFailure, "timed out");
  EXPECT_EQ(status.nextAttempt, kT0 + 3s + 4s);
  EXPECT_FALSE(status.since);

  h.Apply({7, event::Due{}});
  h.Apply({8, ok()});
  status = h.machine().status();
  EXPECT_EQ(status.attempt, 0u);
  EXPECT_EQ(status.lastFailure, "");
  EXPECT_FALSE(status.nextAttempt);
  EXPECT_EQ(status.since, kT0 + 8s);
  EXPECT_EQ(status.tunnel, (Tunnel{"/ac/1", "tun0"}));

  h.Apply({9, event::Dropped{"the VPN service stopped unexpectedly", ""}});
  status = h.machine().status();
  EXPECT_EQ(status.lastFailure, "the VPN service stopped unexpectedly");
  EXPECT_EQ(status.attempt, 1u);
  EXPECT_EQ(status.tunnel, Tunnel{});
  EXPECT_FALSE(status.up);
}

TEST(MachineTest, AFailureKeepsTheToolsWordsBesideTheUsers) {
  Harness h;
  for (const Step& step : permanentFailing(3)) h.Apply(step);
  const Status status = h.machine().status();
  EXPECT_EQ(status.state, State::kFailed);
  EXPECT_EQ(status.target, kAms);
  EXPECT_EQ(status.lastFailure, "the pptp plugin is not installed");
  EXPECT_EQ(status.failureDetail, "'pptp' was not installed.");
  EXPECT_FALSE(status.nextAttempt);
  EXPECT_STREQ(StateWord(status.state), "failed");
}

TEST(MachineTest, ATunnelThatOutlivedTheServiceIsUpFromATimeNotKnown) {
  Harness h;
  h.Apply({0, event::Start{.saved = kAms, .up = Tunnel{"/ac/7", "tun0"}}});
  const Status status = h.machine().status();
  EXPECT_EQ(status.state, State::kConnected);
  EXPECT_TRUE(status.up);
  EXPECT_FALSE(status.since);
}

}  // namespace
}  // namespace quellor::supervisor
