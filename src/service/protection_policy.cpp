#include "service/protection_policy.h"

#include "hostnet/nameservers.h"

namespace quellor::service {

namespace {

Outcome stopped(Outcome::Stop stop, Error err = {}) { return Outcome{stop, std::move(err), {}}; }

// The record holds only what ParseNameServers wrote; a hand-edited file
// that holds anything else keeps the VPN's name servers.
std::vector<hostnet::Prefix> storedNameServers(const properties::ServiceProperties& stored) {
  if (stored.Dns.empty()) return {};
  const auto parsed = hostnet::ParseNameServers(stored.Dns);
  return parsed.err.ok() ? parsed.value : std::vector<hostnet::Prefix>{};
}

}  // namespace

Wanted ProtectionPolicy::wantedFor(const std::optional<killswitch::Passage>& connection) const {
  const auto state = store_.Snapshot();
  return Wanted{
      .killSwitch = state->properties.KillSwitch,
      .lockdown = state->properties.Lockdown,
      .lan = state->properties.KillSwitchLan ? killswitch::LanAccess::Allow : killswitch::LanAccess::Block,
      .dns = storedNameServers(state->properties),
      .connection = connection,
  };
}

Error ProtectionPolicy::saveKillSwitch(bool on) {
  return store_.Change([on](Draft& next) { next.properties.KillSwitch = on; });
}

Error ProtectionPolicy::Settle() {
  const auto state = store_.Snapshot();
  return protection_.Settle(state->properties.KillSwitch, state->properties.Lockdown).err;
}

Error ProtectionPolicy::Guard(const killswitch::Passage& passage, bool holdAll) {
  Wanted wanted = wantedFor(passage);
  wanted.killSwitch = wanted.killSwitch || holdAll;
  return protection_.Apply(wanted);
}

Error ProtectionPolicy::Release() { return protection_.Apply(wantedFor(std::nullopt)); }

Outcome ProtectionPolicy::SwitchOn() {
  if (!store_.Snapshot()->LoggedIn()) return stopped(Outcome::Stop::kNotLoggedIn);
  // A connection already wanted is protected at once, before the setting
  // says so.
  const std::optional<killswitch::Passage> connection = protection_.WantedConnection();
  const bool engageNow = connection && !store_.Snapshot()->properties.KillSwitch;
  if (engageNow) {
    Wanted wanted = wantedFor(connection);
    wanted.killSwitch = true;
    if (Error err = protection_.Apply(wanted); !err.ok()) return stopped(Outcome::Stop::kRulesNotLoaded, err);
  }
  if (Error err = saveKillSwitch(true); !err.ok()) {
    // Back to what the saved setting asks: the leak guard.
    if (engageNow) (void)protection_.Apply(wantedFor(connection));
    return stopped(Outcome::Stop::kSettingNotSaved, err);
  }
  return {};
}

Outcome ProtectionPolicy::SwitchOff() {
  if (!store_.Snapshot()->LoggedIn()) return stopped(Outcome::Stop::kNotLoggedIn);
  if (Error err = saveKillSwitch(false); !err.ok()) return stopped(Outcome::Stop::kSettingNotSaved, err);
  // Lifted whether or not this run loaded them: turning the switch off is
  // also the way out of rules a failed lift left behind. A wanted
  // connection keeps the leak guard, which replaces the table in one load.
  // Lockdown's rules stay when nothing is wanted.
  const std::optional<killswitch::Passage> connection = protection_.WantedConnection();
  const bool keep = connection || store_.Snapshot()->properties.Lockdown;
  const Error err = keep ? protection_.Apply(wantedFor(connection)) : protection_.Lift();
  if (!err.ok()) return stopped(Outcome::Stop::kRulesNotRemoved, err);
  return {};
}

Outcome ProtectionPolicy::SetLan(killswitch::LanAccess lan) {
  if (!store_.Snapshot()->LoggedIn()) return stopped(Outcome::Stop::kNotLoggedIn);
  const std::optional<killswitch::Passage> connection = protection_.WantedConnection();
  const bool inForce = connection || store_.Snapshot()->properties.Lockdown;
  if (inForce) {
    Wanted wanted = wantedFor(connection);
    wanted.lan = lan;
    if (Error err = protection_.Apply(wanted); !err.ok()) return stopped(Outcome::Stop::kRulesNotLoaded, err);
  }
  const bool allow = lan == killswitch::LanAccess::Allow;
  if (Error err = store_.Change([allow](Draft& next) { next.properties.KillSwitchLan = allow; }); !err.ok()) {
    if (inForce) (void)protection_.Apply(wantedFor(connection));  // back to the saved choice
    return stopped(Outcome::Stop::kSettingNotSaved, err);
  }
  return {};
}

Outcome ProtectionPolicy::SetLockdown(bool on) {
  // Rules first when they protect more, the record first when less: a
  // failure in between never leaves less blocked than the record says.
  const std::optional<killswitch::Passage> connection = protection_.WantedConnection();
  auto save = [this, on] { return store_.Change([on](Draft& next) { next.properties.Lockdown = on; }); };
  Wanted wanted = wantedFor(connection);
  wanted.lockdown = on;
  if (on) {
    if (Error err = protection_.Apply(wanted); !err.ok()) return stopped(Outcome::Stop::kRulesNotLoaded, err);
    if (Error err = save(); !err.ok()) {
      (void)protection_.Apply(wantedFor(connection));  // back to the saved choice
      return stopped(Outcome::Stop::kSettingNotSaved, err);
    }
    return {};
  }
  if (Error err = save(); !err.ok()) return stopped(Outcome::Stop::kSettingNotSaved, err);
  if (Error err = protection_.Apply(wanted); !err.ok()) return stopped(Outcome::Stop::kRulesNotRemoved, err);
  return {};
}

Outcome ProtectionPolicy::SetNameServers(const std::vector<hostnet::Prefix>& servers) {
  const std::optional<killswitch::Passage> connection = protection_.WantedConnection();
  if (connection) {
    Wanted wanted = wantedFor(connection);
    wanted.dns = servers;
    if (Error err = protection_.Apply(wanted); !err.ok()) return stopped(Outcome::Stop::kRulesNotLoaded, err);
  }
  const std::vector<std::string> texts = hostnet::NameServerTexts(servers);
  if (Error err = store_.Change([&texts](Draft& next) { next.properties.Dns = texts; }); !err.ok()) {
    if (connection) (void)protection_.Apply(wantedFor(connection));  // back to the saved choice
    return stopped(Outcome::Stop::kRecordNotSaved, err);
  }
  return {};
}

}  // namespace quellor::service
