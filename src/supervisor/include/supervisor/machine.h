// The supervisor's decisions as a pure state machine: given what the user
// wants (the target) and what happens (events), it says what to do next
// (actions) and what state the connection is in. It runs nothing, reads no
// clock and keeps no thread: the caller hands it every event with the time
// it came, and carries the actions out.
//
//   Machine m;
//   for (const Action& a : m.Handle(event::UserConnect{target}, now)) ...
//
// Its rules:
// - The target changes only by the user's connect and disconnect, and at
//   start; a drop, a failed attempt or a network change never touches it.
// - Attempts: the first at once, then after 1, 2, 4, ... s, capped; a
//   network change or a resume resets the wait and tries at once. Without a
//   usable network (or asleep) it waits for one instead of counting
//   failures.
// - A tunnel that is up but carries nothing is "reconnecting"; once the
//   stall has lasted the configured bound (none by default: the watch
//   has already probed the server), the connection is restarted.
// - A failure no retry can mend (permanent) is tried again at most twice;
//   then the state is "failed" and nothing is tried until the user's
//   connect, a network change or a resume. The target stays.
// - A connect to the target that is up and carrying traffic changes
//   nothing; drops of a connection other than the one up are not its.
// - An attempt made while the tunnel is up but carries nothing says so:
//   the dead tunnel is taken down before the new one comes up.
// - A refresh or a new login of the account tries again at once, also
//   after a failure no retry could mend.
// - No action lifts the kill switch: only the user's disconnect takes the
//   connection down.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "jsonform/jsonform.h"
#include "localapi/choice.h"

namespace quellor::supervisor {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// What the user asked for: connected to a choice, or not (the choice then
// empty).
struct Target : localapi::Choice {
  bool Connected = false;

  Target() = default;
  Target(bool connected, localapi::Choice choice) : localapi::Choice(std::move(choice)), Connected(connected) {}
  Target(bool connected, std::string serverHostname, std::string protocol)
      : Target(connected, localapi::Choice{std::move(serverHostname), std::move(protocol)}) {}

  static constexpr auto jsonFields() {
    using T = Target;
    using jsonform::Field;
    return std::make_tuple(Field("Connected", &T::Connected),
                           Field<T, std::string>("ServerHostname", &T::ServerHostname),
                           Field<T, std::string>("Protocol", &T::Protocol));
  }
  friend bool operator==(const Target&, const Target&) = default;
};

// A tunnel that is up: NetworkManager's active connection (its D-Bus
// path, which names this connection and no later one) and its device.
struct Tunnel {
  std::string instance;
  std::string device;
  // An address inside the tunnel that answers an echo (the VPN's name
  // server); empty where none is known.
  std::string probeAddress = {};
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

enum class State {
  kDisconnected,
  kConnecting,
  kConnected,
  kReconnecting,
  kWaitingForNetwork,
  kDisconnecting,
  kFailed,
};

// The state as the local API words it (localapi::kState*).
const char* StateWord(State state);

// Events. An attempt's outcome names the attempt it belongs to, so that
// the outcome of one canceled or replaced meanwhile changes nothing. A drop
// names the connection it ended (NetworkManager's active connection path)
// where it is known, so that the end of an earlier connection is not taken
// for the end of the current one.
namespace event {
struct UserConnect {
  Target target;  // Connected is taken as true
};
struct UserDisconnect {};
struct TakenDown {};  // the user's disconnect has run
struct AttemptSucceeded {
  std::uint64_t attempt;
  Tunnel tunnel;  // its members empty where not known
};
struct AttemptFailed {
  std::uint64_t attempt;
  std::string reason;       // in the user's words
  bool permanent = false;   // no retry can mend it
  std::string detail = {};  // the tool's own words, where they differ
};
struct Dropped {
  std::string reason;
  std::string instance;  // the connection that ended; empty: whichever is up
};
struct Stalled {};      // nothing arrived through the tunnel for longer than its keepalive allows
struct TrafficSeen {};  // something arrived again after a stall
struct NetworkChanged {};  // a link came up, a default route came or went
struct NetworkGone {};     // no default route outside the tunnel is left
struct NetworkBack {};     // a default route outside the tunnel is there again
struct Sleep {};           // the host is about to suspend
struct Resume {};          // the host woke up
struct Due {};             // the time of a scheduled attempt came
struct AccountChanged {};  // the account was refreshed or logged in anew
// The service started. `saved` is the target it kept; `up` the tunnel when
// it outlived the service. With auto-connect on, a boot (not a restart of
// the service alone) whose saved target is "disconnected" connects to
// `selection`: the stored server and protocol, Connected only when
// somebody is logged in and a server is stored.
struct Start {
  Target saved = {};
  std::optional<Tunnel> up = std::nullopt;
  bool boot = false;
  bool autoConnect = false;
  Target selection = {};
};
}  // namespace event

using Event = std::variant<event::UserConnect, event::UserDisconnect, event::TakenDown, event::AttemptSucceeded,
                           event::AttemptFailed, event::Dropped, event::Stalled, event::TrafficSeen,
                           event::NetworkChanged, event::NetworkGone, event::NetworkBack, event::Sleep,
                           event::Resume, event::Due, event::AccountChanged, event::Start>;

// Actions, carried out in the order given.
namespace action {
// Bring the tunnel up for `target` (again, if it is up). Its outcome comes
// back as AttemptSucceeded or AttemptFailed with `attempt`.
struct StartAttempt {
  std::uint64_t attempt;
  std::uint32_t number;  // 1 for the first attempt since the target was set or last reached
  Target target;
  // The tunnel up carries nothing: it is taken down first, since
  // NetworkManager brings up no connection that is already active.
  bool replaceDead = false;
  friend bool operator==(const StartAttempt&, const StartAttempt&) = default;
};
// End the attempt under way at once; its outcome no longer counts.
struct CancelAttempt {
  friend bool operator==(const CancelAttempt&, const CancelAttempt&) = default;
};
// Hand in Due at `at` (replaces an earlier schedule).
struct Schedule {
  TimePoint at;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};
struct Unschedule {
  friend bool operator==(const Unschedule&, const Unschedule&) = default;
};
// The user's disconnect: take the tunnel down and lift the kill switch,
// then hand in TakenDown.
struct TakeDown {
  friend bool operator==(const TakeDown&, const TakeDown&) = default;
};
}  // namespace action

using Action = std::variant<action::StartAttempt, action::CancelAttempt, action::Schedule, action::Unschedule,
                            action::TakeDown>;

struct Config {
  std::chrono::seconds firstRetry{1};    // the wait after the first failure; doubled after each
  std::chrono::seconds longestWait{30};  // the cap of that wait
  std::chrono::seconds stallRestart{0};  // how long a stall lasts before the connection is restarted
  std::uint32_t permanentTries{3};       // attempts that fail permanently before the state is "failed"
};

// What the state machine knows, for the status the user reads.
struct Status {
  State state = State::kDisconnected;
  Target target;
  std::uint32_t attempt = 0;          // the attempt under way or last made since the target was set or reached
  std::string lastFailure;            // why the last attempt failed or the connection dropped; empty once up
  std::string failureDetail;          // the tool's own words for it, where they differ
  std::optional<TimePoint> nextAttempt;  // when the next attempt is due, if one is scheduled
  bool up = false;                    // the tunnel is up (NetworkManager's word)
  std::optional<TimePoint> since;     // when the tunnel came up, while it is up and that is known
  Tunnel tunnel;                      // while it is up
  bool networkUsable = true;
  friend bool operator==(const Status&, const Status&) = default;
};

class Machine {
 public:
  explicit Machine(Config config = {}) : config_(config) {}

  std::vector<Action> Handle(const Event& event, TimePoint now);

  State state() const { return state_; }
  Status status() const;

 private:
  void on(const event::UserConnect& e, TimePoint now);
  void on(const event::UserDisconnect& e, TimePoint now);
  void on(const event::TakenDown& e, TimePoint now);
  void on(const event::AttemptSucceeded& e, TimePoint now);
  void on(const event::AttemptFailed& e, TimePoint now);
  void on(const event::Dropped& e, TimePoint now);
  void on(const event::Stalled& e, TimePoint now);
  void on(const event::TrafficSeen& e, TimePoint now);
  void on(const event::NetworkChanged& e, TimePoint now);
  void on(const event::NetworkGone& e, TimePoint now);
  void on(const event::NetworkBack& e, TimePoint now);
  void on(const event::Sleep& e, TimePoint now);
  void on(const event::Resume& e, TimePoint now);
  void on(const event::Due& e, TimePoint now);
  void on(const event::AccountChanged& e, TimePoint now);
  void on(const event::Start& e, TimePoint now);

  // An attempt may start now: a connection is wanted and the network is
  // there to carry it.
  bool canAttempt() const { return target_.Connected && networkUsable_ && !asleep_; }
  void startAttempt();
  void cancelAttempt();
  void schedule(TimePoint at);
  void unschedule();
  // Tries at once when the connection is wanted and down: the wait is
  // reset. Used by the network coming back or changing and by resume.
  void retryNow();
  // With the tunnel down and no attempt under way: the next attempt is
  // scheduled, or the machine waits for the network.
  void afterFailure(TimePoint now, bool counted);
  void setDown();
  void restartStalled(TimePoint now);
  // Forgets the attempts made and the last failure: the target was set
  // anew or reached.
  void resetProgress();
  State derive() const;

  Config config_;
  std::vector<Action> actions_;  // of the event being handled

  State state_ = State::kDisconnected;
  Target target_;
  bool up_ = false;         // the tunnel is up (NetworkManager's word)
  bool stalled_ = false;    // up, but nothing arrives
  bool takingDown_ = false; // the user's disconnect is running
  bool reached_ = false;    // the target was up since it was set: a new attempt is "reconnecting"
  Tunnel tunnel_;           // the connection up
  std::optional<TimePoint> since_;  // when it came up; empty for one that outlived an earlier run
  bool attempting_ = false;
  std::uint64_t attemptId_ = 0;  // of the attempt under way or last started
  std::uint32_t number_ = 0;     // attempts since the target was set or reached
  std::uint32_t failures_ = 0;   // counted failures since then: they set the wait
  bool retryAtOnce_ = false;     // a network change or resume came during an attempt
  std::optional<TimePoint> nextAttempt_;
  std::string lastFailure_;
  std::string failureDetail_;
  std::uint32_t permanentFailures_ = 0;  // since the target was set or reached
  bool failed_ = false;  // stopped on a permanent failure
  bool networkUsable_ = true;
  bool asleep_ = false;
};

}  // namespace quellor::supervisor
