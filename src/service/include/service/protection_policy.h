// What the table of ours should hold at each step of the connection owner:
// from the stored settings (the kill switch, lockdown, LAN access) and the
// connection wanted, a Wanted handed to Protection, which keeps the one
// record of it. The settings' changes are saved here too, in the order
// that keeps rules and record together: rules first where they protect,
// and undone when the record cannot follow.
//
// Holds no state of its own. Every call runs in a turn of the connection
// gate, which orders them.
#pragma once

#include <optional>

#include "common/error.h"
#include "killswitch/ruleset.h"
#include "service/outcome.h"
#include "service/protection.h"
#include "service/store.h"

namespace quellor::service {

class ProtectionPolicy {
 public:
  ProtectionPolicy(Store& store, Protection& protection) : store_(store), protection_(protection) {}

  // At the service's start: with the setting on, rules left by an earlier
  // run (a connection was wanted when it stopped) are loaded again;
  // otherwise rules of ours left behind are removed.
  Error Settle();

  // Before a connect brings up the tunnel `passage`: the kill switch's
  // rules when it is on, else the leak guard's. From then on the
  // connection is wanted.
  // `holdAll`: the kill switch's rules whatever the setting, for a
  // deliberate switch from one tunnel to another, until the next Guard.
  Error Guard(const killswitch::Passage& passage, bool holdAll = false);

  // A disconnect or logout: the rules lifted (the firewall asked nothing
  // when nothing of ours may be loaded) and no connection wanted.
  Error Release();

  // The kill switch's setting: on engages it for a connection already
  // wanted, off lifts it (leaving the leak guard to a wanted connection).
  // Both need an account.
  Outcome SwitchOn();
  Outcome SwitchOff();
  // LAN access while the kill switch blocks: rules in force follow at
  // once, then the choice is saved.
  Outcome SetLan(killswitch::LanAccess lan);
  // Lockdown: on blocks at once whatever is wanted (lockdown's rules when
  // no connection is), off leaves what the other settings ask. Needs no
  // account, so that a host logged out under lockdown can be let go.
  Outcome SetLockdown(bool on);
  // The user's name servers (none: the VPN's): the rules of a wanted
  // connection follow at once, then the choice is saved.
  Outcome SetNameServers(const std::vector<hostnet::Prefix>& servers);

  // A connect made the wanted connection's tunnel known, and no
  // disconnect or logout came since.
  bool ConnectionWanted() const { return protection_.WantedConnection().has_value(); }

 private:
  // What the table should hold for the stored settings and `connection`.
  Wanted wantedFor(const std::optional<killswitch::Passage>& connection) const;
  Error saveKillSwitch(bool on);

  Store& store_;
  Protection& protection_;
};

}  // namespace quellor::service
