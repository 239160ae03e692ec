#include "service/protection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/text.h"
#include "hostnet/dhcp.h"
#include "service/callersessions.h"

namespace quellor::service {

namespace {

const char* describeKind(Wanted::Rules kind) {
  switch (kind) {
    case Wanted::Rules::LeakGuard: return "leak guard";
    case Wanted::Rules::Lockdown: return "lockdown";
    default: return "kill switch";
  }
}

// The rules that block (the kill switch's, lockdown's) are saved and
// restored whole.
bool blocks(Wanted::Rules kind) { return kind == Wanted::Rules::KillSwitch || kind == Wanted::Rules::Lockdown; }

// Only the rules that block must hold from before any link is up.
killswitch::Firewall::AtBoot atBoot(Wanted::Rules kind) {
  return blocks(kind) ? killswitch::Firewall::AtBoot::Load : killswitch::Firewall::AtBoot::Skip;
}

}  // namespace

killswitch::Host ReadHost(process::Runner& runner) {
  killswitch::Host host{.tunnelUsers = killswitch::TunnelUsers()};
  // Either list may stay empty: the fixed LAN ranges and the broadcast
  // address still serve, and the rules must load whatever the host says.
  if (Result<std::vector<hostnet::Prefix>> lan = hostnet::AttachedSubnets(); lan.err.ok()) {
    host.lan = std::move(lan.value);
  }
  if (Result<std::vector<hostnet::Prefix>> servers = hostnet::DhcpServers(runner); servers.err.ok()) {
    host.dhcpServers = std::move(servers.value);
  }
  return host;
}

std::pair<std::string, std::int64_t> AccountApiPlace::HostAndPort(const std::string& url) {
  std::string_view rest = url;
  std::int64_t port = 0;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
    port = 443;
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    port = 80;
  } else {
    return {{}, 0};
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view name = rest;
  std::string_view portText;
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return {{}, 0};
    name = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') portText = rest.substr(close + 2);
  } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    name = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
  }
  if (!portText.empty()) {
    std::int64_t given = 0;
    for (char c : portText) {
      if (c < '0' || c > '9' || given > 65535) return {{}, 0};
      given = given * 10 + (c - '0');
    }
    port = given;
  }
  if (name.empty() || port < 1 || port > 65535) return {{}, 0};
  return {std::string(name), port};
}

AccountApiPlace::AccountApiPlace(const std::string& url, Resolver resolve, Clock now)
    : resolve_(std::move(resolve)), now_(std::move(now)) {
  std::tie(host_, port_) = HostAndPort(url);
}

std::vector<hostnet::Prefix> AccountApiPlace::SystemResolver(const std::string& name) {
  std::vector<hostnet::Prefix> addresses;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        ::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) {
      continue;
    }
    if (Result<hostnet::Prefix> p = hostnet::Prefix::Parse(text); p.err.ok()) addresses.push_back(p.value);
  }
  ::freeaddrinfo(found);
  return hostnet::Merged(std::move(addresses));
}

void AccountApiPlace::AddTo(killswitch::Host& host) {
  if (host_.empty()) return;
  MutexLock lock(mu_);
  if (addresses_.empty()) {
    if (Result<hostnet::Prefix> literal = hostnet::Prefix::Parse(host_); literal.err.ok() && literal.value.IsAddress()) {
      addresses_.push_back(literal.value);
    } else if (!failedAt_ || now_() - *failedAt_ >= kRetryAfterFailure) {
      addresses_ = resolve_(host_);
      if (addresses_.empty()) {
        failedAt_ = now_();
      } else {
        failedAt_.reset();
      }
    }
  }
  host.accountApi = addresses_;
  host.accountApiPort = addresses_.empty() ? 0 : port_;
}

Wanted::Rules Wanted::RulesAsked() const {
  if (!connection) return lockdown ? Rules::Lockdown : Rules::None;
  return killSwitch || lockdown ? Rules::KillSwitch : Rules::LeakGuard;
}

Protection::Protection(killswitch::Firewall& firewall, HostSource host, LogSink& log)
    : firewall_(firewall), host_(std::move(host)), log_(log) {}

Protection::~Protection() {
  if (loop_ == nullptr) return;
  if (tableSource_) loop_->Remove(&*tableSource_);
  if (lanSource_) loop_->Remove(&*lanSource_);
  loop_->Remove(&sessionCheck_);
}

killswitch::Host Protection::hostFor(const Wanted& wanted) const {
  // The leak guard with the LAN blocked names neither the LAN nor a DHCP
  // server: the host is not asked.
  killswitch::Host host =
      host_ && (wanted.killSwitch || wanted.lockdown || wanted.lan == killswitch::LanAccess::Allow)
          ? host_()
          : killswitch::Host{.tunnelUsers = killswitch::TunnelUsers()};
  host.sessions = sessions_;
  return host;
}

Result<killswitch::Table> Protection::rulesFor(const Wanted& wanted, const killswitch::Host& host) const {
  const killswitch::Passage* tunnel = wanted.connection ? &*wanted.connection : nullptr;
  Result<killswitch::Table> rules =
      tunnel ? killswitch::Ruleset({.block = wanted.killSwitch || wanted.lockdown, .lan = wanted.lan, .dns = wanted.dns},
                                   *tunnel, host)
             : killswitch::LockdownRuleset({.block = true, .lan = wanted.lan}, host);
  if (!rules.err.ok() || !exclusions_) return rules;
  // Whatever the ruleset, what is excluded goes around it the same way.
  return killswitch::WithExclusions(std::move(rules.value), exclusions_(tunnel));
}

Error Protection::load(const killswitch::Table& rules, Wanted::Rules kind) {
  if (Error err = firewall_.Apply(rules, atBoot(kind)); !err.ok()) return err;
  applied_ = rules;
  return {};
}

Error Protection::Apply(const Wanted& wanted) {
  const Wanted::Rules kind = wanted.RulesAsked();
  MutexLock lock(mu_);
  if (kind == Wanted::Rules::None) {
    // With the switch off and nothing loaded by us there is nothing to
    // lift, and the firewall is not asked at all.
    if (asked_ != Wanted::Rules::None || wanted.killSwitch || firewall_.LeftBehind()) {
      if (Error err = firewall_.Remove(); !err.ok()) return err;
    }
    applied_.reset();
    if (exclusions_) (void)exclusions_(nullptr);
  } else {
    // Loaded even when the table is the same: whatever is in force now,
    // it is what was applied once this returns.
    const Result<killswitch::Table> rules = rulesFor(wanted, hostFor(wanted));
    if (!rules.err.ok()) return rules.err;
    if (Error err = load(rules.value, kind); !err.ok()) return err;
  }
  wanted_ = wanted;
  asked_ = kind;
  return {};
}

Error Protection::Lift() {
  MutexLock lock(mu_);
  if (Error err = firewall_.Remove(); !err.ok()) return err;
  applied_.reset();
  if (exclusions_) (void)exclusions_(nullptr);
  wanted_.connection.reset();
  asked_ = Wanted::Rules::None;
  return {};
}

Result<bool> Protection::Settle(bool killSwitchOn, bool lockdownOn) {
  MutexLock lock(mu_);
  wanted_ = Wanted{.killSwitch = killSwitchOn, .lockdown = lockdownOn};
  applied_.reset();
  asked_ = Wanted::Rules::None;
  if (killSwitchOn || lockdownOn) {
    Result<bool> restored = firewall_.Restore();
    if (!restored.err.ok() && !lockdownOn) return restored;
    if (restored.err.ok() && restored.value) {
      // The saved rules hold the table; the connection they were written
      // for is known again at the next connect. Under lockdown alone they
      // are taken for lockdown's: nothing says a connection is wanted.
      asked_ = killSwitchOn ? Wanted::Rules::KillSwitch : Wanted::Rules::Lockdown;
      return {killSwitchOn, {}};
    }
  }
  if (lockdownOn) {
    // Nothing saved, or the saved rules refused: lockdown's own, written
    // now from the settings.
    const Result<killswitch::Table> rules = rulesFor(wanted_, hostFor(wanted_));
    if (!rules.err.ok()) return {false, rules.err};
    if (Error err = load(rules.value, Wanted::Rules::Lockdown); !err.ok()) return {false, err};
    asked_ = Wanted::Rules::Lockdown;
    return {false, {}};
  }
  // The leak guard leaves no saved rules: a table nothing on disk accounts
  // for is one a run that ended left behind.
  if (firewall_.LeftBehind() || firewall_.InPlace()) {
    if (Error err = firewall_.Remove(); !err.ok()) return {false, err};
  }
  return {false, {}};
}

bool Protection::Blocking() const { return blocks(asked_) && firewall_.Matches(); }

killswitch::Holding Protection::Held() const {
  if (asked_ == Wanted::Rules::None) return {};
  return firewall_.Holds();
}

std::optional<killswitch::Passage> Protection::WantedConnection() const {
  MutexLock lock(mu_);
  return wanted_.connection;
}

void Protection::Reassert(bool gone) {
  MutexLock lock(mu_);
  const Wanted::Rules kind = asked_;
  if (kind == Wanted::Rules::None) return;
  // A table known gone is put back without asking the firewall first:
  // every moment counts while nothing blocks.
  const killswitch::Firewall::Loaded now = gone ? killswitch::Firewall::Loaded::Absent : firewall_.Check();
  if (now == killswitch::Firewall::Loaded::AsApplied) return;
  std::string what = std::string("Firewall table of the ") + describeKind(kind) +
                     (now == killswitch::Firewall::Loaded::Absent ? " had gone" : " had changed");
  // With programs excluded the table applied goes back rather than the
  // saved rules, which leave out their cgroup.
  if (blocks(kind) && applied_ && !(killswitch::ForBoot(*applied_) == *applied_)) {
    if (Error err = load(*applied_, kind); !err.ok()) {
      log_.Write(what + "; could not load it again: " + text::Loggable(err.message()) + "\n");
      return;
    }
    log_.Write(what + "; wrote it again from the settings\n");
    return;
  }
  // The saved rules of what blocks are what is in force: loaded as they
  // are, without writing them again, the table is back soonest.
  if (blocks(kind)) {
    const Result<bool> restored = firewall_.Restore();
    if (restored.value) {
      log_.Write(what + "; loaded it again\n");
      return;
    }
    what += restored.err.ok() ? "; its saved rules were gone too"
                              : "; its saved rules could not be loaded: " + text::Loggable(restored.err.message());
  }
  if (!applied_) {
    // Put back at start from the saved rules, which are gone or refused
    // now: the tunnel they were written for is known again only at the
    // next connect.
    log_.Write(what + "; the connection is not protected until the next connect\n");
    return;
  }
  if (Error err = load(*applied_, kind); !err.ok()) {
    log_.Write(what + "; could not load it again: " + text::Loggable(err.message()) + "\n");
    return;
  }
  const bool rewritten = blocks(kind);
  log_.Write(what + (rewritten ? "; wrote it again from the settings\n" : "; loaded it again\n"));
}

void Protection::FollowHost() {
  MutexLock lock(mu_);
  rewrite("The host's network changed");
}

void Protection::rewrite(const char* why) {
  const Wanted::Rules kind = asked_;
  // After a restore at start the connection is not known yet: the saved
  // rules stay as they were written until the next connect.
  if (kind == Wanted::Rules::None || (kind != Wanted::Rules::Lockdown && !wanted_.connection)) return;
  const Result<killswitch::Table> rules = rulesFor(wanted_, hostFor(wanted_));
  if (!rules.err.ok() || rules.value == applied_) return;
  if (Error err = load(rules.value, kind); !err.ok()) {
    log_.Write(std::string(why) + "; the " + describeKind(kind) + " could not follow it: " +
               text::Loggable(err.message()) + "\n");
  }
}

namespace {

std::string sessionText(const killswitch::AdmittedSession& s) {
  return s.peer.Text() + " port " + std::to_string(s.peerPort) + " to port " + std::to_string(s.localPort);
}

}  // namespace

Result<bool> Protection::Admit(const killswitch::AdmittedSession& session) {
  {
    MutexLock lock(mu_);
    if (std::find(sessions_.begin(), sessions_.end(), session) != sessions_.end()) return {false, {}};
    sessions_.push_back(session);
    const Wanted::Rules kind = asked_;
    if (kind != Wanted::Rules::None && (kind == Wanted::Rules::Lockdown || wanted_.connection)) {
      const Result<killswitch::Table> rules = rulesFor(wanted_, hostFor(wanted_));
      const Error err = rules.err.ok() ? load(rules.value, kind) : rules.err;
      if (!err.ok()) {
        sessions_.pop_back();
        return {false, err};
      }
    }
    sessionCheck_.any = true;
    log_.Write("The SSH session from " + sessionText(session) + " is let through whatever the rules block\n");
  }
  if (loop_ != nullptr) loop_->Wake();
  return {true, {}};
}

std::vector<killswitch::AdmittedSession> Protection::Admitted() const {
  MutexLock lock(mu_);
  return sessions_;
}

void Protection::ForgetEndedSessions() {
  MutexLock lock(mu_);
  if (sessions_.empty()) return;
  const Result<std::vector<killswitch::AdmittedSession>> established =
      established_ ? established_() : KernelEstablished();
  // A listing that fails says nothing of the sessions: they stay.
  if (!established.err.ok()) return;
  const std::size_t before = sessions_.size();
  std::erase_if(sessions_, [&](const killswitch::AdmittedSession& s) {
    if (std::find(established.value.begin(), established.value.end(), s) != established.value.end()) return false;
    log_.Write("The SSH session from " + sessionText(s) + " ended; it is no longer let through\n");
    return true;
  });
  sessionCheck_.any = !sessions_.empty();
  if (sessions_.size() != before) rewrite("An admitted SSH session ended");
}

std::optional<eventloop::TimePoint> Protection::SessionCheck::Deadline() {
  if (!any) {
    next_.reset();
    return std::nullopt;
  }
  if (!next_) next_ = eventloop::Clock::now() + kSessionCheck;
  return next_;
}

void Protection::SessionCheck::Dispatch(short, eventloop::TimePoint now) {
  next_ = now + kSessionCheck;
  owner_.ForgetEndedSessions();
}

Error Protection::Watch(eventloop::EventLoop& loop) {
  loop_ = &loop;
  loop.Add(&sessionCheck_);
  Error failed;
  if (Error err = firewall_.WatchChanges(); err.ok()) {
    tableSource_.emplace(firewall_.ChangesFd(), [this] {
      const Result<killswitch::Firewall::Change> change = firewall_.Changes();
      if (!change.err.ok() || change.value != killswitch::Firewall::Change::None) {
        Reassert(change.err.ok() && change.value == killswitch::Firewall::Change::Removed);
      }
    });
    loop.Add(&*tableSource_);
  } else {
    failed = err;
  }
  if (Result<hostnet::LanWatch> lan = hostnet::LanWatch::Open(); lan.err.ok()) {
    lanWatch_ = std::move(lan.value);
    lanSource_.emplace(lanWatch_.Fd(), [this] {
      const Result<bool> changed = lanWatch_.Changed();
      if (!changed.err.ok() || changed.value) FollowHost();
    });
    loop.Add(&*lanSource_);
  } else if (failed.ok()) {
    failed = lan.err;
  }
  return failed;
}

}  // namespace quellor::service
