#include "service/protection_policy.h"

namespace quellor::service {

namespace {

Outcome stopped(Outcome::Stop stop, Error err = {}) { return Outcome{stop, std::move(err), {}}; }

}  // namespace

Wanted ProtectionPolicy::wantedFor(const std::optional<killswitch::Passage>& connection) const {
  const auto state = store_.Snapshot();
  return Wanted{
      .killSwitch = state->properties.KillSwitch,
      .lan = state->properties.KillSwitchLan ? killswitch::LanAccess::Allow : killswitch::LanAccess::Block,
      .connection = connection,
  };
}

Error ProtectionPolicy::saveKillSwitch(bool on) {
  return store_.Change([on](Draft& next) { next.properties.KillSwitch = on; });
}

Error ProtectionPolicy::Settle() {
  return protection_.Settle(store_.Snapshot()->properties.KillSwitch).err;
}

Error ProtectionPolicy::Guard(const killswitch::Passage& passage) { return protection_.Apply(wantedFor(passage)); }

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
  const std::optional<killswitch::Passage> connection = protection_.WantedConnection();
  const Error err = connection ? protection_.Apply(wantedFor(connection)) : protection_.Lift();
  if (!err.ok()) return stopped(Outcome::Stop::kRulesNotRemoved, err);
  return {};
}

Outcome ProtectionPolicy::SetLan(killswitch::LanAccess lan) {
  if (!store_.Snapshot()->LoggedIn()) return stopped(Outcome::Stop::kNotLoggedIn);
  const std::optional<killswitch::Passage> connection = protection_.WantedConnection();
  if (connection) {
    Wanted wanted = wantedFor(connection);
    wanted.lan = lan;
    if (Error err = protection_.Apply(wanted); !err.ok()) return stopped(Outcome::Stop::kRulesNotLoaded, err);
  }
  const bool allow = lan == killswitch::LanAccess::Allow;
  if (Error err = store_.Change([allow](Draft& next) { next.properties.KillSwitchLan = allow; }); !err.ok()) {
    if (connection) (void)protection_.Apply(wantedFor(connection));  // back to the saved choice
    return stopped(Outcome::Stop::kSettingNotSaved, err);
  }
  return {};
}

}  // namespace quellor::service
