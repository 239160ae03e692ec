// The owner of the host's connection: what the user wants (a connection
// to the stored selection, or none) and what this service brought up, with
// the protection policy asked at each step. Every operation runs in a turn
// of the connection gate and gives an Outcome; none knows of HTTP.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "hostnet/prefix.h"
#include "localapi/choice.h"
#include "networkmanager/networkmanager.h"
#include "service/connection_gate.h"
#include "service/keptprofile.h"
#include "service/outcome.h"
#include "service/protection.h"
#include "service/protection_policy.h"
#include "service/store.h"
#include "accountsettings/settings.h"

namespace quellor::service {

// A server and the protocol to reach it by.
struct Selection {
  accountsettings::QuellorServer server;
  std::string protocol;

  localapi::Choice choice() const { return {server.Hostname, protocol}; }
};

// The connection as NetworkManager has it, with what this service knows
// about it.
struct ConnectionStatus {
  networkmanager::LiveState live;
  bool blocking = false;  // the kill switch's rules are in force and match what was written
  bool wanted = false;    // a connection is wanted: rules of ours are asked for
  killswitch::Holding firewall;  // how the table of ours is held
  // What the connection is to: what this service brought up, else the
  // stored selection, which the profile was written for. Server names are
  // empty when the selection is not in the settings.
  Selection target;
  // Who gives the host's look-ups their servers; asked while the tunnel is
  // up or coming up, else not known.
  networkmanager::DnsManagement dns = networkmanager::DnsManagement::kUnknown;
};

class Connection {
 public:
  // `protection` keeps the table of ours as this owner asks.
  Connection(Store& store, networkmanager::NetworkManager& networkManager, Protection& protection);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Brings the kill switch's rules in line with the stored setting when the
  // service starts: with the setting on, rules left by an earlier run (a
  // connection was wanted when it stopped) are loaded again; otherwise rules
  // of ours left behind are removed. The error says what could not be done.
  Error SettleKillSwitch() EXCLUDES(gate_);

  // Writes the profile for the server named `serverName` (a name or host
  // name) and `protocol` (empty: the account's preferred one) and stores
  // them as the selection, both or neither. While a connection is wanted,
  // it stays up on the profile it came up with: the new one is loaded by
  // the next connect.
  Outcome Install(const std::string& serverName, const std::string& protocol) EXCLUDES(gate_);

  // Brings up again the connection kept for `target`, which may differ
  // from the stored selection when that changed while connected. `attempt`
  // is checked once the turn has come: an attempt canceled before that
  // does nothing, and one that has its turn is ended by CancelConnects.
  // With `replaceDead` the connection still active carries nothing and is
  // taken down first; without it, one NetworkManager finds active already
  // is taken as up (the stall watch judges it from there), but for a
  // protocol through the relay, whose start ended the old relay.
  Outcome Reconnect(const localapi::Choice& target, const process::CancelToken& attempt, bool replaceDead = false)
      EXCLUDES(gate_);
  // Brings up `selection` (found by StoredSelection), behind the kill
  // switch when it is on, as the supervisor's attempt `attempt`, checked as
  // Reconnect checks it. A later Disconnect or Logout cancels it.
  Outcome Connect(const Selection& selection, const process::CancelToken& attempt, bool replaceDead = false)
      EXCLUDES(gate_);

  // Ends the connects under way or waiting for their turn, as a disconnect
  // would, without taking anything down.
  void CancelConnects() { gate_.CancelConnects(); }

  // The stored selection for a connect; not logged in, a server missing
  // from the settings or none selected stop the connect.
  Outcome StoredSelection(Selection& selection) const;

  // Lifts the kill switch and takes the connection down; needs no account.
  // Disconnects that come together share one run and its outcome.
  Outcome Disconnect() EXCLUDES(gate_);

  // Lifts the kill switch, forgets the account and the selection, and takes
  // the connection down (the relay stays until the next connect or
  // disconnect).
  Outcome Logout() EXCLUDES(gate_);

  // Turns the kill switch's setting on, and engages it for a connection
  // already wanted; or off, lifting the rules.
  Outcome KillSwitchOn() EXCLUDES(gate_);
  Outcome KillSwitchOff() EXCLUDES(gate_);

  // Allows or blocks the LAN while the kill switch blocks, at once for
  // rules in force, and saves the choice.
  Outcome KillSwitchLan(killswitch::LanAccess lan) EXCLUDES(gate_);
  // Turns lockdown on or off, rules and record together, and saves it.
  Outcome Lockdown(bool on) EXCLUDES(gate_);
  // Lockdown's own rules block now: it is on and no connection is wanted.
  bool LockedDown() const;
  // The user's name servers (none: the VPN's): rules in force follow at
  // once, then the choice is saved; the profile takes them at the next
  // connect.
  Outcome NameServers(const std::vector<hostnet::Prefix>& servers) EXCLUDES(gate_);
  // The host's LAN as the rules see it, for refusing a name server on it.
  std::vector<hostnet::Prefix> Lan() const;

  // NetworkManager's state of the connection; never waits for a connect.
  Result<ConnectionStatus> Status() const EXCLUDES(broughtMutex_, dnsMutex_);

  // Whether the kill switch's rules are in force now and hold what was
  // written. The firewall is asked only when the kill switch's rules are
  // wanted, so that rules somebody else loaded are not reported.
  bool Blocking() const;

 private:
  // What was brought up by the last successful connect, until it is taken
  // down. Only an addition to NetworkManager's live state, which alone
  // says whether the tunnel is up.
  struct Brought {
    Selection selection;
  };

  Outcome reconnectInTurn(const localapi::Choice& target, const process::CancelToken& cancel, bool replaceDead)
      REQUIRES(gate_);
  // Has NetworkManager hold the profile of `selection`, written anew and
  // loaded unless it holds it already.
  Error holdProfile(const Selection& selection) REQUIRES(gate_);
  Outcome bringUp(const Selection& selection, const process::CancelToken& cancel, bool replaceDead) REQUIRES(gate_);
  // nmcli up of `selection`, taking down first what is active and dead.
  networkmanager::ConnectResult upAnew(const Selection& selection, const process::CancelToken& cancel,
                                       bool replaceDead) REQUIRES(gate_);
  Outcome installInTurn(const std::string& serverName, const std::string& protocol) REQUIRES(gate_);
  // What a disconnect takes down: what was brought up, else the stored
  // selection, else nothing but the connection's name.
  Selection downTarget() const EXCLUDES(broughtMutex_);
  Outcome takeDownInTurn(const Selection& target) REQUIRES(gate_);
  Outcome logoutInTurn() REQUIRES(gate_);
  // Runs `step` in a turn of gate_ that nothing cancels.
  Outcome exclusive(const std::function<Outcome()>& step) EXCLUDES(gate_);

  // Also forgets NetworkManager's DNS handling, asked anew for the next
  // status of the tunnel.
  void setBrought(std::optional<Brought> brought) EXCLUDES(broughtMutex_, dnsMutex_);

  Store& store_;
  networkmanager::NetworkManager& networkManager_;
  Protection& protection_;
  // Asked at each step what the table should hold.
  ProtectionPolicy policy_ GUARDED_BY(gate_);

  // Lock order: a turn of gate_, then the store's locks; broughtMutex_ and
  // dnsMutex_ are each taken alone.
  //
  // Orders what touches the host's connection: profile writing, bringing
  // it up or down, routes, the relay and the kill switch. Disconnect and
  // logout cancel a connect instead of waiting behind it.
  ConnectionGate gate_;
  // The profile NetworkManager holds when it is not the stored selection's.
  KeptProfile kept_ GUARDED_BY(gate_);
  // Held only to read or replace brought_.
  mutable Mutex broughtMutex_;
  std::optional<Brought> brought_ GUARDED_BY(broughtMutex_);
  // NetworkManager's DNS handling, asked once while a tunnel is up (it
  // changes only when NetworkManager restarts) and forgotten whenever this
  // service brings one up or takes it down, or a status finds none.
  mutable Mutex dnsMutex_;
  mutable std::optional<networkmanager::DnsManagement> dns_ GUARDED_BY(dnsMutex_);
};

}  // namespace quellor::service
