// What the firewall table of ours holds, from what is wanted, and keeping
// it so: the kill switch while it (or lockdown) is on and a connection is
// wanted, the leak guard while a wanted tunnel is up with both off,
// lockdown's rules while it is on and nothing is wanted, nothing
// otherwise. Puts back, with one log line that says how, a table somebody
// removed or changed, and follows the host's LAN as its subnets change.
// Keeps the admitted sessions (a caller's own SSH login, see
// callersessions.h) in every ruleset until each one ends, which a check
// on the loop notices every kSessionCheck while there are any.
//
// The one record of what is wanted of the table (and so of whether a
// connection is wanted); what is in force is the firewall's to say. The
// protection policy (protection_policy.h) decides what is wanted, in the
// connection owner's turns; the event loop's thread only puts back what
// was last applied.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/log_sink.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "eventloop/loop.h"
#include "killswitch/firewall.h"
#include "killswitch/ruleset.h"
#include "hostnet/lan.h"
#include "process/runner.h"

namespace quellor::service {

// What the host looks like now, for the rules: its LAN, its links' DHCP
// servers and the users that carry the tunnel.
using HostSource = std::function<killswitch::Host()>;

// The host as the kernel and NetworkManager tell it: the attached subnets
// of the physical links and the DHCP servers of NetworkManager's leases
// (each none when it cannot be read), and the tunnel's users.
killswitch::Host ReadHost(process::Runner& runner);

// Where the account API answers, for lockdown's rules: the host and port
// of its URL, the host's addresses looked up until a look-up succeeds and
// then kept (under lockdown no name server may answer).
class AccountApiPlace {
 public:
  // The addresses a host name resolves to; none when it does not.
  using Resolver = std::function<std::vector<hostnet::Prefix>(const std::string& name)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How long a look-up that found nothing stands before the name is asked
  // again: the rules are read for every status and change, and a name
  // server that does not answer holds each look-up for the resolver's
  // whole timeout.
  static constexpr std::chrono::seconds kRetryAfterFailure{60};

  explicit AccountApiPlace(const std::string& url, Resolver resolve = SystemResolver,
                           Clock now = std::chrono::steady_clock::now);
  // Fills `host`'s account API addresses and port; none when the URL
  // names no host or its name does not resolve.
  void AddTo(killswitch::Host& host) EXCLUDES(mu_);

  // getaddrinfo's answer for `name`.
  static std::vector<hostnet::Prefix> SystemResolver(const std::string& name);

  // The host and port of an http or https URL; an empty host when it is
  // none.
  static std::pair<std::string, std::int64_t> HostAndPort(const std::string& url);

 private:
  std::string host_;
  std::int64_t port_ = 0;
  Resolver resolve_;
  Clock now_;
  Mutex mu_;
  std::vector<hostnet::Prefix> addresses_ GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> failedAt_ GUARDED_BY(mu_);
};

// The host's established TCP connections, as the table names their ends.
using EstablishedSource = std::function<Result<std::vector<killswitch::AdmittedSession>>()>;

// How often the loop looks whether an admitted session has ended.
inline constexpr std::chrono::seconds kSessionCheck{2};

// What the table should hold.
struct Wanted {
  bool killSwitch = false;  // the setting
  bool lockdown = false;    // block whenever the tunnel is not up
  killswitch::LanAccess lan = killswitch::LanAccess::Block;
  std::vector<hostnet::Prefix> dns = {};  // the user's name servers; empty: the VPN's
  std::optional<killswitch::Passage> connection = {};  // the wanted connection's tunnel; none: none is wanted

  // Which ruleset this asks for: the kill switch's, the leak guard's,
  // lockdown's, or none (the table lifted).
  enum class Rules { None, KillSwitch, LeakGuard, Lockdown };
  Rules RulesAsked() const;
};

class Protection {
 public:
  // `host` empty: only the tunnel's users are known of the host.
  Protection(killswitch::Firewall& firewall, HostSource host, LogSink& log);
  ~Protection();
  Protection(const Protection&) = delete;
  Protection& operator=(const Protection&) = delete;

  // Makes the table hold what `wanted` asks: loads the ruleset (the kill
  // switch's kept for the next boot, the guard's not), or lifts the table
  // when nothing is asked and something of ours may be loaded. On failure
  // whatever was in force stays, and so does what was wanted before.
  Error Apply(const Wanted& wanted) EXCLUDES(mu_);

  // Lifts the table whatever was applied (the way out of rules a failed
  // lift left behind) and wants nothing of it.
  Error Lift() EXCLUDES(mu_);

  // At the service's start: with the kill switch on, loads the rules a
  // wanted connection left for the next boot (true when there were some:
  // a connection is wanted, its tunnel not known until the next connect);
  // with lockdown on, the saved rules are loaded too, and lockdown's own
  // are applied when none were saved; any other table or file of ours is
  // lifted.
  Result<bool> Settle(bool killSwitchOn, bool lockdownOn = false) EXCLUDES(mu_);

  // The kill switch's or lockdown's rules are asked for, and the firewall
  // holds them as they were applied, now.
  bool Blocking() const;
  // Lockdown's own rules (no connection wanted) are asked for.
  bool LockedDown() const { return asked_ == Wanted::Rules::Lockdown; }
  // The LAN the rules would let through when LAN access is allowed: the
  // host's attached subnets and the fixed ranges (hostnet::Lan).
  std::vector<hostnet::Prefix> Lan() const { return hostnet::Lan(host_ ? host_().lan : std::vector<hostnet::Prefix>{}); }
  // How the table of ours is held, while rules of ours are asked for.
  killswitch::Holding Held() const;
  // The rules of a wanted connection are asked for (kill switch or leak
  // guard): a connection is wanted. Never waits for the firewall.
  bool Holding() const { return asked_ != Wanted::Rules::None && asked_ != Wanted::Rules::Lockdown; }
  // The tunnel of the connection wanted, once a connect made it known.
  std::optional<killswitch::Passage> WantedConnection() const EXCLUDES(mu_);

  // Where the rules' exclusions come from (split tunnelling): asked
  // whenever rules are written, with the wanted tunnel (none for
  // lockdown's, which has none), and with none when the table is lifted.
  // Unset: nothing is excluded. Set before the first Apply.
  using ExclusionsSource = std::function<killswitch::Exclusions(const killswitch::Passage* passage)>;
  void SetExclusions(ExclusionsSource source) { exclusions_ = std::move(source); }

  // Where the ended sessions are told from (the kernel's listing by
  // default). Set before the first Admit.
  void SetEstablished(EstablishedSource source) { established_ = std::move(source); }

  // Lets `session` through every ruleset from now until it ends; rules in
  // force are written again with it at once (true: it was not admitted
  // before). On failure it is not kept.
  Result<bool> Admit(const killswitch::AdmittedSession& session) EXCLUDES(mu_);
  std::vector<killswitch::AdmittedSession> Admitted() const EXCLUDES(mu_);

  // Starts watching the table and the LAN as sources of `loop`, which
  // must outlive this; failures of a watch are returned, the other watch
  // still runs. Once.
  Error Watch(eventloop::EventLoop& loop) EXCLUDES(mu_);

  // What the loop does on a notice; public so that tests can call them
  // without the kernel's notices.
  // Puts the table back when it is gone or differs from what was applied:
  // the kill switch's saved rules as they are, else the table applied
  // last (saved again for the kill switch); when neither is left, the
  // connection is not protected until the next connect, and the log says
  // so.
  // `gone`: it is known to be gone, the firewall is not asked.
  void Reassert(bool gone = false) EXCLUDES(mu_);
  // Writes the rules again when the host's LAN or DHCP servers changed
  // what they say.
  void FollowHost() EXCLUDES(mu_);
  // Forgets the admitted sessions that are no longer established, and
  // writes the rules in force again without them; one log line each.
  void ForgetEndedSessions() EXCLUDES(mu_);

 private:
  Result<killswitch::Table> rulesFor(const Wanted& wanted, const killswitch::Host& host) const;
  Error load(const killswitch::Table& rules, Wanted::Rules kind) REQUIRES(mu_);
  // What the rules for `wanted` need to know of the host, with the
  // admitted sessions.
  killswitch::Host hostFor(const Wanted& wanted) const REQUIRES(mu_);
  // The rules in force written again from what is wanted and known now,
  // when they differ from those applied; `why` for the log on failure.
  void rewrite(const char* why) REQUIRES(mu_);

  // Asks ForgetEndedSessions in its time while any session is admitted.
  class SessionCheck final : public eventloop::Source {
   public:
    explicit SessionCheck(Protection& owner) : owner_(owner) {}
    std::optional<eventloop::TimePoint> Deadline() override;
    void Dispatch(short ready, eventloop::TimePoint now) override;
    std::atomic<bool> any{false};

   private:
    Protection& owner_;
    std::optional<eventloop::TimePoint> next_;
  };

  killswitch::Firewall& firewall_;
  HostSource host_;
  LogSink& log_;
  ExclusionsSource exclusions_;
  EstablishedSource established_;

  // Held across the firewall's steps, so that the loop's loads and the
  // connection owner's never cross. Taken after a turn of the connection
  // gate.
  mutable Mutex mu_;
  Wanted wanted_ GUARDED_BY(mu_);
  // The table applied now; none after a restore at start (the saved rules
  // hold it) or when nothing is.
  std::optional<killswitch::Table> applied_ GUARDED_BY(mu_);
  // What wanted_ asks (the kill switch's rules after a restore at start,
  // before the connection is known), written with mu_ held; read without
  // it by the status.
  std::atomic<Wanted::Rules> asked_{Wanted::Rules::None};
  std::vector<killswitch::AdmittedSession> sessions_ GUARDED_BY(mu_);

  hostnet::LanWatch lanWatch_;
  eventloop::EventLoop* loop_ = nullptr;
  std::optional<eventloop::Readable> tableSource_;
  std::optional<eventloop::Readable> lanSource_;
  SessionCheck sessionCheck_{*this};
};

}  // namespace quellor::service
