#include "service/protection.h"

#include <utility>

#include "common/text.h"
#include "hostnet/dhcp.h"

namespace quellor::service {

namespace {

const char* describeKind(Wanted::Rules kind) {
  return kind == Wanted::Rules::LeakGuard ? "leak guard" : "kill switch";
}

}  // namespace

killswitch::Host ReadHost(sysutils::Runner& runner) {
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

Wanted::Rules Wanted::RulesAsked() const {
  if (!connection) return Rules::None;
  return killSwitch ? Rules::KillSwitch : Rules::LeakGuard;
}

Protection::Protection(killswitch::KillSwitch& killSwitch, HostSource host, LogSink& log)
    : killSwitch_(killSwitch), host_(std::move(host)), log_(log) {}

Protection::~Protection() {
  if (loop_ == nullptr) return;
  if (tableSource_) loop_->Remove(&*tableSource_);
  if (lanSource_) loop_->Remove(&*lanSource_);
}

killswitch::Host Protection::hostFor(const Wanted& wanted) const {
  // The leak guard with the LAN blocked names neither the LAN nor a DHCP
  // server: the host is not asked.
  if (host_ && (wanted.killSwitch || wanted.lan == killswitch::LanAccess::Allow)) return host_();
  return {.tunnelUsers = killswitch::TunnelUsers()};
}

Result<std::string> Protection::rulesFor(const Wanted& wanted, const killswitch::Host& host) const {
  return killswitch::Ruleset({.block = wanted.killSwitch, .lan = wanted.lan}, *wanted.connection, host);
}

Error Protection::load(const std::string& rules, Wanted::Rules kind) {
  const auto atBoot =
      kind == Wanted::Rules::KillSwitch ? killswitch::KillSwitch::AtBoot::Load : killswitch::KillSwitch::AtBoot::Skip;
  if (Error err = killSwitch_.Load(rules, atBoot); !err.ok()) return err;
  loadedText_ = rules;
  asked_ = kind;
  return {};
}

Error Protection::Apply(const Wanted& wanted) {
  const Wanted::Rules kind = wanted.RulesAsked();
  MutexLock lock(mu_);
  if (kind == Wanted::Rules::None) {
    // With the switch off and nothing loaded by us there is nothing to
    // lift, and nft is not asked at all.
    if (asked_ != Wanted::Rules::None || wanted.killSwitch || killSwitch_.LeftBehind()) {
      if (Error err = killSwitch_.Lift(); !err.ok()) return err;
    }
    loadedText_.clear();
    asked_ = Wanted::Rules::None;
    wanted_ = wanted;
    return {};
  }
  // Loaded even when the text is the same: whatever the table holds now,
  // it holds what was written once this returns.
  const Result<std::string> rules = rulesFor(wanted, hostFor(wanted));
  if (!rules.err.ok()) return rules.err;
  if (Error err = load(rules.value, kind); !err.ok()) return err;
  wanted_ = wanted;
  return {};
}

Error Protection::Lift() {
  MutexLock lock(mu_);
  if (Error err = killSwitch_.Lift(); !err.ok()) return err;
  loadedText_.clear();
  asked_ = Wanted::Rules::None;
  wanted_.connection.reset();
  return {};
}

Result<bool> Protection::Settle(bool killSwitchOn) {
  MutexLock lock(mu_);
  wanted_ = Wanted{.killSwitch = killSwitchOn};
  loadedText_.clear();
  asked_ = Wanted::Rules::None;
  if (killSwitchOn) {
    Result<bool> restored = killSwitch_.Restore();
    if (!restored.err.ok()) return restored;
    if (restored.value) {
      // The rules file holds the text; the connection it was written for
      // is known again at the next connect.
      asked_ = Wanted::Rules::KillSwitch;
      return restored;
    }
  }
  // The leak guard leaves no file: a table no file accounts for is one a
  // run that ended left behind.
  if (killSwitch_.LeftBehind() || killSwitch_.InPlace()) {
    if (Error err = killSwitch_.Lift(); !err.ok()) return {false, err};
  }
  return {false, {}};
}

bool Protection::Blocking() const { return asked_ == Wanted::Rules::KillSwitch && killSwitch_.Matches(); }

void Protection::Reassert(bool gone) {
  MutexLock lock(mu_);
  const Wanted::Rules kind = asked_;
  if (kind == Wanted::Rules::None) return;
  // A table known gone is loaded again without asking nft first: every
  // moment counts while nothing blocks.
  const killswitch::KillSwitch::Table now = gone ? killswitch::KillSwitch::Table::Absent : killSwitch_.Check();
  if (now == killswitch::KillSwitch::Table::AsLoaded) return;
  Error err;
  if (kind == Wanted::Rules::KillSwitch || loadedText_.empty()) {
    // The rules file holds what is in force: loaded as it is, without
    // writing it again, the table is back soonest.
    err = killSwitch_.Restore().err;
  } else {
    const auto atBoot = kind == Wanted::Rules::KillSwitch ? killswitch::KillSwitch::AtBoot::Load
                                                          : killswitch::KillSwitch::AtBoot::Skip;
    err = killSwitch_.Load(loadedText_, atBoot);
  }
  const std::string what = std::string("Firewall table of the ") + describeKind(kind) +
                           (now == killswitch::KillSwitch::Table::Absent ? " had gone" : " had changed");
  if (err.ok()) {
    log_.Write(what + "; loaded it again\n");
  } else {
    log_.Write(what + "; could not load it again: " + text::Loggable(err.message()) + "\n");
  }
}

void Protection::FollowHost() {
  MutexLock lock(mu_);
  const Wanted::Rules kind = asked_;
  // After a restore at start the connection is not known yet: the rules
  // file stays as it was written until the next connect.
  if (kind == Wanted::Rules::None || !wanted_.connection) return;
  const Result<std::string> rules = rulesFor(wanted_, hostFor(wanted_));
  if (!rules.err.ok() || rules.value == loadedText_) return;
  if (Error err = load(rules.value, kind); !err.ok()) {
    log_.Write(std::string("The host's network changed; the ") + describeKind(kind) +
               " could not follow it: " + text::Loggable(err.message()) + "\n");
  }
}

Error Protection::Watch(eventloop::EventLoop& loop) {
  loop_ = &loop;
  Error failed;
  if (Result<killswitch::TableWatch> table = killswitch::TableWatch::Open(); table.err.ok()) {
    tableWatch_ = std::move(table.value);
    tableSource_.emplace(tableWatch_.Fd(), [this] {
      const Result<bool> touched = tableWatch_.Touched();
      if (!touched.err.ok() || touched.value) Reassert(touched.err.ok() && tableWatch_.Removed());
    });
    loop.Add(&*tableSource_);
  } else {
    failed = table.err;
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
