#include "service/connection.h"

#include <utility>

#include "common/file.h"
#include "common/text.h"

namespace quellor::service {

namespace {

using Stop = Outcome::Stop;

Outcome stopped(Stop stop, Error err = {}) { return Outcome{stop, std::move(err), {}}; }

Outcome canceled() { return Outcome{Stop::kToolFailed, {}, {{}, {}, Error::ToolFailed("canceled by a disconnect")}}; }

// What the rules let through for a connection to `server` by `protocol`.
killswitch::Passage passageFor(const Selection& selection) {
  const networkmanager::TunnelTraffic traffic = networkmanager::ServerTraffic(selection.protocol);
  return killswitch::Passage{
      .serverAddress = selection.server.IP,
      .transport = traffic.tcp ? killswitch::Transport::Tcp : killswitch::Transport::Udp,
      .port = traffic.port,
      .gre = traffic.gre,
      .devicePattern = traffic.devicePattern,
  };
}

// Disconnects with the same key run the same tools, so one run serves all
// that come together.
std::string disconnectKey(const Selection& target) {
  if (!networkmanager::UsesRelay(target.protocol)) return "nmcli";
  return "relay " + target.server.IP;
}

}  // namespace

Connection::Connection(Store& store, networkmanager::NetworkManager& networkManager, Protection& protection)
    : store_(store), networkManager_(networkManager), protection_(protection), policy_(store, protection) {}

Error Connection::SettleKillSwitch() {
  Error result;
  gate_.Exclusive([&] {
    gate_.AssertInTurn();
    result = policy_.Settle();
  });
  return result;
}

// Install -------------------------------------------------------------------

Outcome Connection::Install(const std::string& serverName, const std::string& protocol) {
  // One turn to the end, so the profile on disk always belongs to the last
  // stored selection.
  return exclusive([&] {
    gate_.AssertInTurn();
    return installInTurn(serverName, protocol);
  });
}

Outcome Connection::installInTurn(const std::string& serverName, const std::string& protocolParam) {
  Selection chosen;
  std::string username, password;
  std::vector<std::string> nameServers;
  {
    const auto state = store_.Snapshot();
    const properties::ServiceProperties& current = state->properties;
    if (!state->LoggedIn()) return stopped(Stop::kNotLoggedIn);
    nameServers = current.Dns;
    Result<accountsettings::QuellorServer> found = current.UserSettings.FindServerByString(serverName);
    if (!found.err.ok()) return stopped(Stop::kServerLookup, found.err);
    chosen.server = std::move(found.value);
    // Without a protocol the account's preferred one is taken; any text is
    // stored and handed on.
    chosen.protocol =
        text::ToLower(protocolParam.empty() ? current.UserSettings.GetPreferredProtocol() : protocolParam);
    username = current.Username;
    password = current.Password;
  }
  // The selection is saved while the new profile waits complete beside
  // the old one, and the profile replaced only once the selection is on
  // disk: a profile that cannot be written stores no selection, and a
  // selection that cannot be saved leaves the old profile in place.
  // Choosing the stored selection again (a connect to the usual server)
  // leaves the file as it is.
  Result<file::StagedFile> staged =
      networkManager_.StageProfile(username, password, chosen.protocol, chosen.server, 0, nameServers);
  if (!staged.err.ok()) return stopped(Stop::kProfileNotWritten, staged.err);
  bool stored = false;
  std::string oldHostname, oldProtocol;
  if (Error err = store_.Change([&](Draft& next) {
        if (next.properties.ServerHostname == chosen.server.Hostname && next.properties.Protocol == chosen.protocol) {
          next.save = false;
          return;
        }
        oldHostname = std::exchange(next.properties.ServerHostname, chosen.server.Hostname);
        oldProtocol = std::exchange(next.properties.Protocol, chosen.protocol);
        stored = true;
      });
      !err.ok()) {
    return stopped(Stop::kRecordNotSaved, err);  // the staged profile goes with `staged`
  }
  // Loading a profile ends the connection made from the one before: while
  // a connection is wanted, the new file waits for the next connect.
  const bool keepUp = policy_.ConnectionWanted();
  Error err = keepUp ? networkManager_.PlaceProfile(staged.value) : networkManager_.CommitProfile(staged.value);
  if (err.ok()) {
    kept_.Installed(keepUp, stored, ProfileKey{oldHostname, oldProtocol},
                    ProfileKey{chosen.server.Hostname, chosen.protocol});
  }
  if (!err.ok() && stored) {
    // The profile could not take its place after the selection was saved:
    // the old selection goes back with the old profile.
    if (Error undo = store_.Change([&](Draft& previous) {
          previous.properties.ServerHostname = oldHostname;
          previous.properties.Protocol = oldProtocol;
        });
        !undo.ok()) {
      return stopped(Stop::kRecordNotSaved, undo);
    }
  }
  if (!err.ok()) return stopped(Stop::kProfileNotWritten, err);
  return {};
}

// Connect -------------------------------------------------------------------

Outcome Connection::StoredSelection(Selection& selection) const {
  Result<accountsettings::QuellorServer> found;
  {
    const auto state = store_.Snapshot();
    if (!state->LoggedIn()) return stopped(Stop::kNotLoggedIn);
    found = state->properties.Server();
    selection.protocol = state->properties.Protocol;
  }
  if (!found.err.ok()) return stopped(Stop::kServerLookup, found.err);
  selection.server = std::move(found.value);
  if (selection.server.Name.empty()) return stopped(Stop::kNoServer);
  return {};
}

// Every tool runs under `cancel`: once a disconnect cancels it, the tool
// under way is killed, the steps after it fail at once, and the disconnect
// takes the connection down.
networkmanager::ConnectResult Connection::upAnew(const Selection& selection, const process::CancelToken& cancel,
                                                 bool replaceDead) {
  networkmanager::NetworkManager& nm = networkManager_;
  const accountsettings::QuellorServer& server = selection.server;
  const std::string& protocol = selection.protocol;
  // What is down needs no second word from NetworkManager: a failure here
  // only says nothing was up.
  if (replaceDead) (void)nm.Disconnect(server, protocol, networkmanager::Relay::kKeep, &cancel);
  networkmanager::ConnectResult up = nm.Connect(server, protocol, &cancel);
  if (up.run.err.ok() || !networkmanager::AlreadyActive(up.run.stderrText)) return up;
  // Active already though not known dead (a drop that was not ours, or
  // an attempt that raced NetworkManager's own): it is kept, unless the
  // relay it ran through was just started anew.
  if (!replaceDead && !networkmanager::UsesRelay(protocol)) {
    const Result<networkmanager::LiveState> live = nm.State();
    if (live.err.ok() && live.value.state == "activated") {
      return networkmanager::ConnectResult{};
    }
  }
  (void)nm.Disconnect(server, protocol, networkmanager::Relay::kKeep, &cancel);
  return nm.Connect(server, protocol, &cancel);
}

Outcome Connection::bringUp(const Selection& selection, const process::CancelToken& cancel, bool replaceDead) {
  const accountsettings::QuellorServer& server = selection.server;
  const std::string& protocol = selection.protocol;
  // The rules come first: from here on nothing leaves outside the tunnel
  // (with the kill switch off, no name look-up and no IPv6), and no
  // tunnel comes up unprotected.
  // A switch from one tunnel to another holds everything back while the
  // old one goes and the new one comes, whatever the kill switch says; the
  // setting's rules follow once the new one is up or has failed.
  bool switching = false;
  std::optional<Selection> before;
  {
    MutexLock lock(broughtMutex_);
    switching = brought_ && brought_->selection.choice() != selection.choice();
    if (switching) before = brought_->selection;
  }
  const killswitch::Passage passage = passageFor(selection);
  if (Error err = policy_.Guard(passage, switching); !err.ok()) return stopped(Stop::kRulesNotLoaded, err);
  // The profile the selection needs, when NetworkManager holds another.
  if (Error err = holdProfile(selection); !err.ok()) {
    if (switching) (void)policy_.Guard(passage);
    return stopped(Stop::kProfileNotWritten, err);
  }
  networkmanager::NetworkManager& nm = networkManager_;
  // The tunnel switched from ran through the relay: its host route and,
  // unless the new one needs a relay too (which starts anew), the relay go
  // with it; a later disconnect only knows of the new tunnel.
  if (before && networkmanager::UsesRelay(before->protocol)) {
    (void)nm.RemoveRoute(before->server.IP, 32, &cancel);
    if (!networkmanager::UsesRelay(protocol)) nm.KillScintra();
  }
  networkmanager::ConnectResult up = upAnew(selection, cancel, replaceDead);
  if (switching) (void)policy_.Guard(passage);
  if (!up.run.err.ok()) {
    // Takes down whatever half came up.
    (void)nm.Disconnect(server, protocol, networkmanager::Relay::kKeep, &cancel);
    if (up.relayNotStarted) return stopped(Stop::kRelayNotStarted);
    setBrought(std::nullopt);
    return Outcome{Stop::kToolFailed, {}, std::move(up.run)};
  }
  setBrought(Brought{selection});
  // What nmcli printed names the active connection: the supervisor tells
  // this tunnel's end from that of the one it replaced by it.
  return Outcome{Stop::kDone, {}, std::move(up.run)};
}

// Disconnect and logout -------------------------------------------------------

Selection Connection::downTarget() const {
  Selection target;
  const auto state = store_.Snapshot();
  MutexLock lock(broughtMutex_);
  if (brought_) return brought_->selection;
  if (Result<accountsettings::QuellorServer> found = state->properties.Server(); found.err.ok()) {
    target.server = std::move(found.value);
  }
  target.protocol = state->properties.Protocol;
  return target;
}

Outcome Connection::Disconnect() {
  const Selection target = downTarget();
  return gate_.Disconnect(disconnectKey(target), [&] {
    gate_.AssertInTurn();
    return takeDownInTurn(target);
  });
}

Outcome Connection::takeDownInTurn(const Selection& target) {
  networkmanager::NetworkManager& nm = networkManager_;
  // Before anything that needs the account: whoever is logged in, a
  // disconnect never leaves the host blocked.
  if (Error err = policy_.Release(); !err.ok()) return stopped(Stop::kRulesNotRemoved, err);
  process::RunResult down = nm.Disconnect(target.server, target.protocol, networkmanager::Relay::kEnd);
  if (down.err.ok()) {
    setBrought(std::nullopt);
    return {};
  }
  // A tool that gave no answer within its limit says nothing about what
  // was up; one that answered with a failure may only have found nothing
  // to take down.
  if (!down.err.IsUnreachable()) {
    const Result<networkmanager::LiveState> live = nm.State();
    if (live.err.ok() && live.value.state.empty()) {
      // Nothing was up: not a failure, the user's wish holds.
      setBrought(std::nullopt);
      return stopped(Stop::kNothingUp);
    }
  }
  return Outcome{Stop::kToolFailed, {}, std::move(down)};
}

Outcome Connection::Logout() {
  // A connect under way for the account that leaves must not come up.
  gate_.CancelConnects();
  return exclusive([&] {
    gate_.AssertInTurn();
    return logoutInTurn();
  });
}

Outcome Connection::logoutInTurn() {
  if (Error err = policy_.Release(); !err.ok()) return stopped(Stop::kRulesNotRemoved, err);
  Result<accountsettings::QuellorServer> server;
  std::string protocol;
  Error saved = store_.Change([&](Draft& next) {
    server = next.properties.Server();
    protocol = next.properties.Protocol;
    next.properties.ResetAuth();
  });
  // Still logged in as the file says: the connection stays as it is too.
  if (!saved.ok()) return stopped(Stop::kRecordNotSaved, saved);
  setBrought(std::nullopt);
  if (!server.err.ok()) return stopped(Stop::kServerLookup, server.err);
  // The relay stays; the next connect or disconnect ends it.
  (void)networkManager_.Disconnect(server.value, protocol, networkmanager::Relay::kKeep);
  return {};
}

// State -----------------------------------------------------------------------

// Asked of NetworkManager on every call; a connect in progress is what
// "activating" tells.
Result<ConnectionStatus> Connection::Status() const {
  Result<networkmanager::LiveState> live = networkManager_.State();
  if (!live.err.ok()) return {{}, std::move(live.err)};
  Result<ConnectionStatus> status;
  status.value.live = std::move(live.value);
  status.value.blocking = Blocking();
  status.value.firewall = protection_.Held();
  status.value.wanted = protection_.Holding();
  {
    MutexLock lock(dnsMutex_);
    if (status.value.live.state.empty()) {
      dns_.reset();
    } else {
      if (!dns_) dns_ = networkManager_.Resolver();
      status.value.dns = *dns_;
    }
  }
  const auto stored = store_.Snapshot();
  MutexLock lock(broughtMutex_);
  if (brought_) {
    status.value.target = brought_->selection;
  } else {
    // Coming up now, or brought up before this service started: the
    // stored selection is what the profile was written for.
    if (Result<accountsettings::QuellorServer> found = stored->properties.Server(); found.err.ok()) {
      status.value.target.server = std::move(found.value);
    }
    status.value.target.protocol = stored->properties.Protocol;
  }
  return status;
}

void Connection::setBrought(std::optional<Brought> brought) {
  {
    MutexLock lock(broughtMutex_);
    brought_ = std::move(brought);
  }
  // A tunnel came up or went: NetworkManager may have restarted with other
  // DNS handling since the last was asked, with no status asked between.
  MutexLock lock(dnsMutex_);
  dns_.reset();
}

// Kill switch -------------------------------------------------------------------

bool Connection::Blocking() const { return protection_.Blocking(); }

Outcome Connection::KillSwitchOn() {
  return exclusive([&] {
    gate_.AssertInTurn();
    return policy_.SwitchOn();
  });
}

Outcome Connection::KillSwitchOff() {
  return exclusive([&] {
    gate_.AssertInTurn();
    return policy_.SwitchOff();
  });
}

Outcome Connection::KillSwitchLan(killswitch::LanAccess lan) {
  return exclusive([&] {
    gate_.AssertInTurn();
    return policy_.SetLan(lan);
  });
}

Outcome Connection::Lockdown(bool on) {
  return exclusive([&] {
    gate_.AssertInTurn();
    return policy_.SetLockdown(on);
  });
}

bool Connection::LockedDown() const { return protection_.LockedDown(); }

Outcome Connection::NameServers(const std::vector<hostnet::Prefix>& servers) {
  return exclusive([&] {
    gate_.AssertInTurn();
    return policy_.SetNameServers(servers);
  });
}

std::vector<hostnet::Prefix> Connection::Lan() const { return protection_.Lan(); }

Outcome Connection::exclusive(const std::function<Outcome()>& step) {
  Outcome outcome;
  gate_.Exclusive([&] { outcome = step(); });
  return outcome;
}

// Retries of the supervisor ---------------------------------------------------

Error Connection::holdProfile(const Selection& selection) {
  const ProfileKey wanted = selection.choice();
  std::string username, password;
  ProfileKey stored;
  {
    const auto state = store_.Snapshot();
    username = state->properties.Username;
    password = state->properties.Password;
    stored = {state->properties.ServerHostname, state->properties.Protocol};
  }
  if (!kept_.NeedsLoading(wanted, stored)) return {};
  if (Error err = networkManager_.GenerateConfig(username, password, selection.protocol, selection.server, 0);
      !err.ok()) {
    return err;
  }
  kept_.Loaded(wanted, stored);
  return {};
}

Outcome Connection::Connect(const Selection& selection, const process::CancelToken& attempt, bool replaceDead) {
  Outcome outcome;
  const bool ran = gate_.Connect([&](const process::CancelToken& cancel) {
    gate_.AssertInTurn();
    outcome = attempt.Canceled() ? canceled() : bringUp(selection, cancel, replaceDead);
  });
  return ran ? outcome : canceled();
}

Outcome Connection::Reconnect(const localapi::Choice& target, const process::CancelToken& attempt,
                              bool replaceDead) {
  Outcome outcome;
  const bool ran = gate_.Connect([&](const process::CancelToken& cancel) {
    gate_.AssertInTurn();
    // A disconnect cancels the attempt before it takes its own turn: an
    // attempt that gets its turn after that finds it canceled here.
    outcome = attempt.Canceled() ? canceled() : reconnectInTurn(target, cancel, replaceDead);
  });
  return ran ? outcome : canceled();
}

Outcome Connection::reconnectInTurn(const localapi::Choice& target, const process::CancelToken& cancel,
                                    bool replaceDead) {
  Selection selection;
  {
    const auto state = store_.Snapshot();
    if (!state->LoggedIn()) return Outcome{Outcome::Stop::kNotLoggedIn, {}, {}};
    Result<accountsettings::QuellorServer> found = state->properties.UserSettings.FindServerByString(target.ServerHostname);
    if (!found.err.ok()) return Outcome{Outcome::Stop::kServerLookup, std::move(found.err), {}};
    selection.server = std::move(found.value);
  }
  if (selection.server.Name.empty()) return Outcome{Outcome::Stop::kNoServer, {}, {}};
  selection.protocol = target.Protocol;
  return bringUp(selection, cancel, replaceDead);
}

}  // namespace quellor::service
