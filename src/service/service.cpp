#include "service/service.h"

#include <malloc.h>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "jsonform/jsonform.h"
#include "localapi/connection.h"
#include "localapi/killswitch.h"
#include "localapi/login.h"

namespace quellor::service {

namespace {

using httpserver::Context;
using settingsapi::QuellorServer;
using Status = std::map<std::string, std::string>;

void answer(Context& ctx, int code, const Status& status) {
  ctx.JSON(code, jsonform::Write(status));
}

void notAuthorized(Context& ctx) { answer(ctx, 401, {{"status", "Not authorized"}}); }

void lookupFailed(Context& ctx, const Error& err) {
  answer(ctx, 500, {{"error", err.message()}, {"status", "Error looking up server"}});
}

// The tool's outputs as collected, and NetworkManager's reason in its own
// words for the client to show.
void toolFailed(Context& ctx, const char* status, const sysutils::RunResult& out) {
  Status answered = {
      {"error", out.error.message()}, {"status", status}, {"stderr", out.stderrText}, {"stdout", out.stdoutText}};
  if (std::string reason = networkmanager::FailureReason(out.stderrText); !reason.empty()) {
    answered["reason"] = std::move(reason);
  }
  answer(ctx, 400, answered);
}

// RFC 3339 in UTC: "2026-12-16T14:02:11Z".
std::string rfc3339(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

const char* stateWord(const std::string& nmState) {
  if (nmState == "activated") return localapi::kStateConnected;
  if (nmState == "activating") return localapi::kStateConnecting;
  if (nmState == "deactivating") return localapi::kStateDisconnecting;
  return localapi::kStateDisconnected;
}

// Disconnects with the same key run the same tools, so one run serves all
// that come together.
std::string disconnectKey(const QuellorServer& server, const std::string& protocol, bool endsRelay) {
  if (protocol != networkmanager::kScintraProtocol) return "nmcli";
  return (endsRelay ? "scintra and relay " : "scintra ") + server.IP;
}

const char* const kTokenScheme = "Token ";

constexpr const char* kRulesNotLoaded = "Kill switch rules could not be loaded";
constexpr const char* kRulesNotRemoved = "Kill switch rules could not be removed";
constexpr const char* kSettingNotSaved = "Kill switch setting could not be saved";

void killSwitchFailed(Context& ctx, const char* status, const Error& err) {
  answer(ctx, 500, {{"error", err.message()}, {"status", status}});
}

// What the rules let through for a connection to `server` by `protocol`.
killswitch::Passage passageFor(const QuellorServer& server, const std::string& protocol) {
  const networkmanager::TunnelTraffic traffic = networkmanager::ServerTraffic(protocol);
  return killswitch::Passage{
      .serverAddress = server.IP,
      .transport = traffic.tcp ? killswitch::Transport::Tcp : killswitch::Transport::Udp,
      .port = traffic.port,
      .gre = traffic.gre,
      .devicePattern = traffic.devicePattern,
  };
}

}  // namespace

// The route table: every route of the local API, in registration order,
// under its group. Each group gets the token check as its middleware.
// Handlers that only read the state never block (the state is a snapshot
// taken under a short lock, never held across a save, the account API or a
// tool), so they are served on the I/O threads. That includes the settings
// and the lists of locations: their answers, hundreds of kilobytes, are sent
// from the written text the state keeps, without a copy, and the send is
// asynchronous.
struct Service::RouteEntry {
  const char* group;
  const char* method;
  const char* path;  // relative to the group; "" is the group itself
  void (Service::*handler)(Context&);
  httpserver::Blocking blocking;
};

namespace {
constexpr auto kMay = httpserver::Blocking::Maybe;
constexpr auto kNever = httpserver::Blocking::Never;
constexpr auto kTools = httpserver::Blocking::OnTools;
}  // namespace

const Service::RouteEntry Service::kRouteTable[] = {
    {"/auth", "GET", "", &Service::authCheck, kNever},
    {"/auth", "POST", "", &Service::authLogin, kMay},
    {"/auth", "DELETE", "", &Service::authLogout, kTools},
    {"/servers", "GET", "", &Service::serversList, kNever},
    {"/servers", "GET", "/:servername", &Service::serversServer, kNever},
    {"/servers", "PUT", "/:servername", &Service::serversAdd, kTools},
    {"/servers", "PUT", "/:servername/:protocol", &Service::serversAdd, kTools},
    {"/connect", "PUT", "", &Service::connectConnect, kTools},
    {"/connect", "DELETE", "", &Service::connectDisconnect, kTools},
    {"/connect", "GET", "", &Service::connectState, kTools},
    {"/settings", "GET", "", &Service::settingsUser, kNever},
    {"/settings", "GET", "/refresh", &Service::settingsRefresh, kMay},
    {"/settings", "GET", "/server", &Service::settingsServer, kNever},
    {"/settings", "GET", "/servers", &Service::serversList, kNever},
    {"/settings", "GET", "/protocol", &Service::settingsProtocol, kNever},
    {"/settings", "GET", "/protocols", &Service::protocols, kNever},
    {"/settings", "GET", "/preferredprotocol", &Service::preferredProtocol, kNever},
    {"/settings", "GET", "/killswitch", &Service::killSwitchShow, kMay},
    {"/settings", "PUT", "/killswitch/on", &Service::killSwitchOn, kTools},
    {"/settings", "PUT", "/killswitch/off", &Service::killSwitchOff, kTools},
};

Service::Service(Dependencies deps) : deps_(std::move(deps)), accountCalls_(deps_.accountApi) {
  serviceserver::ServiceProperties defaults = serviceserver::NewServiceProperties();
  std::shared_ptr<const WrittenSettings> written = writeSettings(defaults.UserSettings);
  MutexLock lock(stateMutex_);
  state_ = makeState(std::move(defaults), std::move(written));
}

void Service::RemoveSaveLeftovers() {
  for (const std::string& path : {deps_.propertiesPath, deps_.networkManager.ProfilePath()}) {
    Result<std::vector<std::string>> removed = file::RemoveLeftovers(path);
    for (const std::string& name : removed.value) {
      deps_.log.Write("Removed " + text::Loggable(name) + ", left by an interrupted save of " + text::Loggable(path) +
                      "\n");
    }
    if (!removed.err.ok()) deps_.log.Write(text::Loggable(removed.err.message()) + "\n");
  }
}

void Service::LoadProperties() {
  serviceserver::ServiceProperties loaded;
  if (!loaded.Load(deps_.propertiesPath).ok()) loaded = serviceserver::NewServiceProperties();
  std::shared_ptr<const WrittenSettings> written = writeSettings(loaded.UserSettings);
  auto state = makeState(std::move(loaded), std::move(written));
  MutexLock saving(saveMutex_);
  MutexLock lock(stateMutex_);
  state_ = std::move(state);
}

std::string Service::ListenAddress() const {
  const auto state = snapshot();
  return state->properties.IP + ":" + std::to_string(state->properties.Port);
}

serviceserver::ServiceProperties Service::Properties() const { return snapshot()->properties; }

std::shared_ptr<const Service::State> Service::makeState(serviceserver::ServiceProperties properties,
                                                        std::shared_ptr<const WrittenSettings> written) {
  return std::shared_ptr<const State>(new State{std::move(properties), std::move(written)}, [](const State* state) {
    delete state;
    // The record of an account holds thousands of small blocks; without
    // this the heap would keep the pages they leave.
    ::malloc_trim(0);
  });
}

std::shared_ptr<const Service::State> Service::snapshot() const {
  MutexLock lock(stateMutex_);
  return state_;
}

void Service::Register(httpserver::Router& router) {
  httpserver::Handler tokenCheck = TokenVerification();
  httpserver::Group* group = nullptr;
  std::string current;
  for (const RouteEntry& route : kRouteTable) {
    if (group == nullptr || current != route.group) {
      current = route.group;
      group = &router.AddGroup(current);
      group->Use(tokenCheck);
    }
    auto handler = route.handler;
    group->Handle(
        route.method, route.path, [this, handler](Context& ctx) { (this->*handler)(ctx); },
        route.blocking);
  }
}

httpserver::Handler Service::TokenVerification() const {
  localapi::HostnameSource hostname = deps_.hostname;
  return [hostname](Context& ctx) {
    // The host name is read for every request; its digest is computed
    // again only when the name has changed since this thread's last request.
    thread_local std::string lastName;
    thread_local std::string token;
    Result<std::string> name = hostname();
    if (!name.err.ok()) {
      ctx.AttachError("Could not get authentication token: " + name.err.message());
      ctx.AbortWithStatus(500);
      return;
    }
    if (token.empty() || name.value != lastName) {
      token = localapi::Md5B64(name.value);
      lastName = std::move(name.value);
    }
    std::optional<std::string> value = ctx.Header("Authorization");
    if (!value) {
      ctx.AttachError("No Auth Token submitted");
      ctx.AbortWithStatus(401);
      return;
    }
    const std::string scheme = kTokenScheme;
    if (value->compare(0, scheme.size(), scheme) != 0 ||
        !text::ConstantTimeEquals(std::string_view(*value).substr(std::min(value->size(), scheme.size())), token)) {
      ctx.AttachError("Authorization Failed");
      ctx.AbortWithStatus(401);
      return;
    }
    ctx.Set("TokenAuth", "true");
  };
}

bool Service::isLoggedIn(const State& state) { return !text::TrimSpace(state.properties.Username).empty(); }

bool Service::IsLoggedIn() const { return isLoggedIn(*snapshot()); }

Error Service::saveLocked(serviceserver::ServiceProperties next, std::shared_ptr<const WrittenSettings> written) {
  // Only changes take saveMutex_, so the state cannot move under this one.
  if (!written) written = snapshot()->written;
  if (Error err = next.Save(deps_.propertiesPath); !err.ok()) return err;
  auto state = makeState(std::move(next), std::move(written));
  std::shared_ptr<const State> old;
  {
    MutexLock lock(stateMutex_);
    old = std::exchange(state_, std::move(state));
  }
  // The last reference to the old state, if no reader holds it, goes here,
  // outside the lock.
  return {};
}

bool Service::commitLocked(Context& ctx, serviceserver::ServiceProperties next,
                           std::shared_ptr<const WrittenSettings> written) {
  if (Error err = saveLocked(std::move(next), std::move(written)); !err.ok()) {
    ctx.AttachError("Could not save settings: " + err.message());
    answer(ctx, 500, {{"error", err.message()}, {"status", "Could not save settings"}});
    return false;
  }
  return true;
}

bool Service::answerUnreadable(Context& ctx, const accountapi::FetchResult& fetched) {
  if (!fetched.err.ok() || fetched.status != 200 || fetched.decodeErr.ok()) return false;
  if (fetched.decodeErr.IsPartlyInvalid()) {
    // Read as far as the rules go; only the log tells the account server
    // sent something odd.
    ctx.AttachError("Account service answer read in part: " + fetched.decodeErr.message());
    return false;
  }
  ctx.AttachError("Account service answer unreadable: " + fetched.decodeErr.message());
  answer(ctx, 502, {{"status", "Account service answer unreadable"}});
  return true;
}

std::shared_ptr<const Service::WrittenSettings> Service::writeSettings(
    const settingsapi::Settings& settings) {
  WrittenSettings written{jsonform::Write(settings)};
  written.settingsSize = written.text.size();
  const std::string locations = jsonform::Write(settings.Vpn.Locations);
  written.locationsAt = written.text.find(locations);
  if (written.locationsAt == std::string::npos) {
    // Not written the same way inside the settings: kept after them.
    written.locationsAt = written.text.size();
    written.text += locations;
  }
  written.locationsSize = locations.size();
  return std::make_shared<const WrittenSettings>(std::move(written));
}

std::shared_ptr<const Service::WrittenSettings> Service::loggedInSettings(Context& ctx) const {
  const auto state = snapshot();
  if (!isLoggedIn(*state)) {
    notAuthorized(ctx);
    return nullptr;
  }
  return state->written;
}

std::string Service::osVersion() const { return deps_.release.GetOSVersionString().value; }

// Account ---------------------------------------------------------------

void Service::authCheck(Context& ctx) {
  if (IsLoggedIn()) {
    answer(ctx, 200, {{"status", "Authorized"}});
  } else {
    notAuthorized(ctx);
  }
}

void Service::authLogin(Context& ctx) {
  const std::string os = osVersion();

  localapi::ServiceLoginJson body;
  if (ctx.Body().size() > kMaxLoginBody || !jsonform::Read(ctx.Body(), body).ok() ||
      body.User.empty() || body.Password.empty()) {
    ctx.AbortWithStatus(400);
    return;
  }

  // The account API may take seconds; the record stays free meanwhile.
  accountapi::FetchResult fetched = accountCalls_.Fetch(body.User, body.Password, os);
  if (answerUnreadable(ctx, fetched)) return;
  std::shared_ptr<const WrittenSettings> written;
  if (fetched.err.ok() && fetched.status == 200) written = writeSettings(fetched.settings);

  if (!fetched.err.ok()) {
    // No answer from the account API says nothing about the credentials:
    // whoever is logged in stays.
    notAuthorized(ctx);
    return;
  }
  MutexLock lock(saveMutex_);
  serviceserver::ServiceProperties next = snapshot()->properties;
  if (fetched.status != 200) {
    next.Username.clear();
    next.Password.clear();
    if (commitLocked(ctx, std::move(next))) notAuthorized(ctx);
  } else {
    next.UserSettings = std::move(fetched.settings);
    next.Username = body.User;
    next.Password = body.Password;
    if (commitLocked(ctx, std::move(next), std::move(written))) answer(ctx, 200, {{"status", "Authorized"}});
  }
}

void Service::authLogout(Context& ctx) {
  // A connect under way for the account that leaves must not come up.
  connectionGate_.CancelConnects();
  connectionGate_.Exclusive([&] {
    connectionGate_.AssertInTurn();
    if (Error err = liftKillSwitchLocked(); !err.ok()) return killSwitchFailed(ctx, kRulesNotRemoved, err);
    Result<QuellorServer> server;
    std::string protocol;
    {
      MutexLock lock(saveMutex_);
      serviceserver::ServiceProperties next = snapshot()->properties;
      server = next.Server();
      protocol = next.Protocol;
      next.ResetAuth();
      // Still logged in as the file says: the connection stays as it is too.
      if (!commitLocked(ctx, std::move(next))) return;
      MutexLock state(stateMutex_);
      connected_ = {};
    }
    if (!server.err.ok()) return lookupFailed(ctx, server.err);
    // Logout leaves the relay running; the next connect or disconnect ends it.
    (void)deps_.networkManager.Disconnect(server.value, protocol);
    answer(ctx, 200, {{"status", "Logout completed"}});
  });
}

// Servers and settings ----------------------------------------------------

void Service::serversList(Context& ctx) {
  if (auto written = loggedInSettings(ctx)) ctx.JSON(200, written, written->Locations());
}

void Service::serversServer(Context& ctx) {
  const std::string name = ctx.Param("servername");
  const auto state = snapshot();
  if (!isLoggedIn(*state)) return notAuthorized(ctx);
  Result<QuellorServer> found = state->properties.UserSettings.FindServerByString(name);
  if (!found.err.ok()) {
    answer(ctx, 404, {{"status", "Server " + name + " not found"}});
    return;
  }
  ctx.JSON(200, jsonform::Write(found.value));
}

void Service::serversAdd(Context& ctx) {
  // One turn to the end, so the profile on disk always belongs to the last
  // stored selection.
  connectionGate_.Exclusive([&] {
    connectionGate_.AssertInTurn();
    serversAddInTurn(ctx);
  });
}

void Service::serversAddInTurn(Context& ctx) {
  QuellorServer server;
  std::string username, password, protocol;
  {
    const auto state = snapshot();
    const serviceserver::ServiceProperties& current = state->properties;
    if (!isLoggedIn(*state)) return notAuthorized(ctx);
    Result<QuellorServer> found = current.UserSettings.FindServerByString(ctx.Param("servername"));
    if (!found.err.ok()) return lookupFailed(ctx, found.err);
    server = std::move(found.value);
    // The route without a protocol segment takes the account's preferred
    // one; any text is stored and handed on.
    std::string protocolParam = ctx.Param("protocol");
    protocol =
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
  bool stored = false;
  std::string oldHostname, oldProtocol;
  const auto storeSelection = [&]() -> Error {
    MutexLock lock(saveMutex_);
    serviceserver::ServiceProperties next = snapshot()->properties;
    if (next.ServerHostname == server.Hostname && next.Protocol == protocol) return {};
    oldHostname = next.ServerHostname;
    oldProtocol = next.Protocol;
    next.ServerHostname = server.Hostname;
    next.Protocol = protocol;
    stored = commitLocked(ctx, std::move(next));
    return stored ? Error() : Error::IOError("selection not saved");
  };
  // A template that cannot be read throws; the router answers 500.
  Error err = deps_.networkManager.GenerateConfig(username, password, protocol, server, 0, storeSelection);
  if (ctx.Written()) return;  // the selection could not be saved: answered 500
  if (!err.ok() && stored) {
    // The profile could not take its place after the selection was saved:
    // the old selection goes back with the old profile.
    MutexLock lock(saveMutex_);
    serviceserver::ServiceProperties previous = snapshot()->properties;
    previous.ServerHostname = oldHostname;
    previous.Protocol = oldProtocol;
    if (!commitLocked(ctx, std::move(previous))) return;
  }
  if (!err.ok()) {
    ctx.AttachError("Profile not written: " + err.message());
    answer(ctx, 400, {{"status", "Server connection entry creation failed"}});
    return;
  }
  answer(ctx, 200, {{"status", "Server connection entry created"}});
}

void Service::settingsUser(Context& ctx) {
  if (auto written = loggedInSettings(ctx)) ctx.JSON(200, written, written->Settings());
}

void Service::settingsRefresh(Context& ctx) {
  const std::string os = osVersion();
  std::string username, password;
  {
    const auto state = snapshot();
    if (!isLoggedIn(*state)) return notAuthorized(ctx);
    username = state->properties.Username;
    password = state->properties.Password;
  }

  accountapi::FetchResult fetched = accountCalls_.Fetch(username, password, os);
  if (answerUnreadable(ctx, fetched)) return;
  std::shared_ptr<const WrittenSettings> written;
  if (fetched.err.ok() && fetched.status == 200) written = writeSettings(fetched.settings);

  if (!fetched.err.ok()) {
    answer(ctx, 503, {{"status", "Account service unreachable"}});
    return;
  }
  MutexLock lock(saveMutex_);
  serviceserver::ServiceProperties next = snapshot()->properties;
  // A login or logout that came in while the account API was asked has
  // the last word over this answer about the earlier credentials.
  const bool same = next.Username == username && next.Password == password;
  if (fetched.status != 200) {
    if (same) {
      next.Username.clear();
      next.Password.clear();
    }
    if (commitLocked(ctx, std::move(next))) notAuthorized(ctx);
  } else {
    if (same) next.UserSettings = std::move(fetched.settings);
    if (commitLocked(ctx, std::move(next), same ? std::move(written) : nullptr)) {
      answer(ctx, 200, {{"status", "Settings refreshed"}});
    }
  }
}

void Service::settingsServer(Context& ctx) {
  const auto state = snapshot();
  if (!isLoggedIn(*state)) return notAuthorized(ctx);
  Result<QuellorServer> server = state->properties.Server();
  if (!server.err.ok()) return lookupFailed(ctx, server.err);
  ctx.JSON(200, jsonform::Write(server.value));
}

void Service::settingsProtocol(Context& ctx) {
  const auto state = snapshot();
  if (!isLoggedIn(*state)) return notAuthorized(ctx);
  ctx.JSON(200, jsonform::Write(std::vector<std::string>{state->properties.Protocol}));
}

void Service::protocols(Context& ctx) {
  const auto state = snapshot();
  if (!isLoggedIn(*state)) return notAuthorized(ctx);
  ctx.JSON(200, jsonform::Write(state->properties.UserSettings.AccountProtocols()));
}

void Service::preferredProtocol(Context& ctx) {
  const auto state = snapshot();
  if (!isLoggedIn(*state)) return notAuthorized(ctx);
  ctx.JSON(200, jsonform::Write(state->properties.UserSettings.GetPreferredProtocol()));
}

// Connection --------------------------------------------------------------

bool Service::storedSelection(Context& ctx, QuellorServer& server, std::string& protocol) {
  Result<QuellorServer> found;
  {
    const auto state = snapshot();
    if (!isLoggedIn(*state)) {
      notAuthorized(ctx);
      return false;
    }
    found = state->properties.Server();
    protocol = state->properties.Protocol;
  }
  if (!found.err.ok()) {
    lookupFailed(ctx, found.err);
    return false;
  }
  server = std::move(found.value);
  return true;
}

void Service::connectConnect(Context& ctx) {
  const bool ran = connectionGate_.Connect([&](const sysutils::CancelToken& cancel) {
    connectionGate_.AssertInTurn();
    connectInTurn(ctx, cancel);
  });
  if (!ran) toolFailed(ctx, "Server connect request failed", {{}, {}, Error::ToolFailed("canceled by a disconnect")});
}

// Every tool runs under `cancel`: once a disconnect cancels it, the tool
// under way is killed, the steps after it fail at once, and the disconnect
// takes the connection down.
void Service::connectInTurn(Context& ctx, const sysutils::CancelToken& cancel) {
  QuellorServer server;
  std::string protocol;
  if (!storedSelection(ctx, server, protocol)) return;
  if (server.Name.empty()) {
    answer(ctx, 404, {{"status", "Server not found"}});
    return;
  }
  // The rules come first: from here on nothing leaves outside the tunnel,
  // and no tunnel comes up unprotected.
  const killswitch::Passage passage = passageFor(server, protocol);
  if (killSwitchSetting()) {
    if (Error err = engageKillSwitchLocked(passage); !err.ok()) return killSwitchFailed(ctx, kRulesNotLoaded, err);
  }
  wanted_ = passage;
  networkmanager::NetworkManager& nm = deps_.networkManager;
  if (protocol == networkmanager::kScintraProtocol) {
    nm.KillScintra(&cancel);
    if (!nm.StartScintra(server, networkmanager::kScintraServerPort, &cancel).ok()) {
      answer(ctx, 400, {{"status", "Scintra proxy start request failed"}});
      (void)nm.Disconnect(server, protocol, &cancel);
      return;
    }
  }
  sysutils::RunResult up = nm.Connect(server, protocol, &cancel);
  if (!up.error.ok()) {
    toolFailed(ctx, "Server connect request failed", up);
    // Takes down whatever half came up.
    (void)nm.Disconnect(server, protocol, &cancel);
    MutexLock lock(stateMutex_);
    connected_ = {};
    return;
  }
  {
    MutexLock lock(stateMutex_);
    connected_ = {true, server, protocol, deps_.now ? deps_.now() : std::time(nullptr)};
  }
  answer(ctx, 200, {{"status", "Quellor Connected"}});
}

// Taking the tunnel down needs no account: it works for whoever is logged
// in or nobody, with what is known of the connection (what was brought
// up, else the stored selection, else nothing but the connection's name).
void Service::connectDisconnect(Context& ctx) {
  QuellorServer server;
  std::string protocol;
  {
    const auto state = snapshot();
    MutexLock lock(stateMutex_);
    if (connected_.up) {
      server = connected_.server;
      protocol = connected_.protocol;
    } else {
      if (Result<QuellorServer> found = state->properties.Server(); found.err.ok()) {
        server = std::move(found.value);
      }
      protocol = state->properties.Protocol;
    }
  }
  networkmanager::NetworkManager& nm = deps_.networkManager;
  const bool scintra = protocol == networkmanager::kScintraProtocol;
  const DisconnectOutcome outcome = connectionGate_.Disconnect(disconnectKey(server, protocol, scintra), [&] {
    connectionGate_.AssertInTurn();
    DisconnectOutcome out;
    // Before anything that needs the account: whoever is logged in, a
    // disconnect never leaves the host blocked.
    if (out.rules = liftKillSwitchLocked(); !out.rules.ok()) return out;
    out.down = nm.Disconnect(server, protocol);
    if (scintra) nm.KillScintra();
    // A tool that gave no answer within its limit says nothing about what
    // was up; one that answered with a failure may only have found
    // nothing to take down.
    if (!out.down.error.ok() && !out.down.error.IsUnreachable()) {
      // Nothing was up: not a failure, the user's wish holds.
      const networkmanager::LiveState live = nm.State();
      out.wasDown = live.err.ok() && live.state.empty();
    }
    if (out.down.error.ok() || out.wasDown) {
      MutexLock lock(stateMutex_);
      connected_ = {};
    }
    return out;
  });
  if (!outcome.rules.ok()) return killSwitchFailed(ctx, kRulesNotRemoved, outcome.rules);
  if (outcome.wasDown) return answer(ctx, 200, {{"status", localapi::kNotConnected}});
  if (!outcome.down.error.ok()) return toolFailed(ctx, "Server disconnect request failed", outcome.down);
  answer(ctx, 200, {{"status", "Quellor Disconnected"}});
}

// The live state, asked of NetworkManager on every request, whether or not
// somebody is logged in, with the kill switch's. It does not wait for a
// connect in progress: that is what "connecting" tells.
void Service::connectState(Context& ctx) {
  const networkmanager::LiveState live = deps_.networkManager.State();
  if (!live.err.ok()) {
    answer(ctx, 500, {{"error", live.err.message()}, {"status", "Connection state unavailable"}});
    return;
  }
  localapi::ConnectionJson state;
  state.State = stateWord(live.state);
  state.Addresses.emplace();
  state.Blocking = killSwitchBlocking();
  const auto stored = snapshot();
  state.KillSwitch = stored->properties.KillSwitch;
  if (state.State != localapi::kStateDisconnected) {
    state.Interface = live.device;
    *state.Addresses = live.addresses;
    MutexLock lock(stateMutex_);
    if (connected_.up) {
      state.Server = connected_.server.Name;
      state.Hostname = connected_.server.Hostname;
      state.Protocol = connected_.protocol;
      if (state.State == localapi::kStateConnected) state.Since = rfc3339(connected_.since);
    } else {
      // Coming up now, or brought up before this service started: the
      // stored selection is what the profile was written for.
      if (Result<QuellorServer> found = stored->properties.Server(); found.err.ok()) {
        state.Server = found.value.Name;
        state.Hostname = found.value.Hostname;
      }
      state.Protocol = stored->properties.Protocol;
    }
  }
  ctx.JSON(200, jsonform::Write(state));
}

// Kill switch -------------------------------------------------------------

bool Service::killSwitchSetting() const { return snapshot()->properties.KillSwitch; }

bool Service::killSwitchBlocking() const { return engaged_ && deps_.killSwitch.InPlace(); }

Error Service::engageKillSwitchLocked(const killswitch::Passage& passage) {
  if (Error err = deps_.killSwitch.Engage(passage); !err.ok()) return err;
  engaged_ = true;
  return {};
}

Error Service::liftKillSwitchLocked() {
  // With the setting off and nothing loaded by us there is nothing to lift,
  // and nft is not asked at all.
  if (engaged_ || killSwitchSetting()) {
    if (Error err = deps_.killSwitch.Lift(); !err.ok()) return err;
    engaged_ = false;
  }
  wanted_.reset();
  return {};
}

Error Service::saveKillSwitch(bool on) {
  MutexLock lock(saveMutex_);
  serviceserver::ServiceProperties next = snapshot()->properties;
  next.KillSwitch = on;
  return saveLocked(std::move(next));
}

Error Service::SettleKillSwitch() {
  Error result;
  connectionGate_.Exclusive([&] {
    connectionGate_.AssertInTurn();
    killswitch::KillSwitch& ks = deps_.killSwitch;
    if (killSwitchSetting()) {
      Result<bool> restored = ks.Restore();
      if (!restored.err.ok()) {
        result = restored.err;
        return;
      }
      if (restored.value) {
        engaged_ = true;
        return;
      }
    }
    if (ks.LeftBehind()) result = ks.Lift();
  });
  return result;
}

void Service::killSwitchShow(Context& ctx) {
  bool on = false;
  {
    const auto state = snapshot();
    if (!isLoggedIn(*state)) return notAuthorized(ctx);
    on = state->properties.KillSwitch;
  }
  ctx.JSON(200, jsonform::Write(localapi::KillSwitchJson{on, killSwitchBlocking()}));
}

void Service::killSwitchOn(Context& ctx) {
  connectionGate_.Exclusive([&] {
    connectionGate_.AssertInTurn();
    if (!IsLoggedIn()) return notAuthorized(ctx);
    // A connection already wanted is protected at once.
    const bool engageNow = wanted_.has_value() && !engaged_;
    if (engageNow) {
      if (Error err = engageKillSwitchLocked(*wanted_); !err.ok()) return killSwitchFailed(ctx, kRulesNotLoaded, err);
    }
    if (Error err = saveKillSwitch(true); !err.ok()) {
      if (engageNow && deps_.killSwitch.Lift().ok()) engaged_ = false;
      return killSwitchFailed(ctx, kSettingNotSaved, err);
    }
    answer(ctx, 200, {{"status", "Kill switch on"}});
  });
}

void Service::killSwitchOff(Context& ctx) {
  connectionGate_.Exclusive([&] {
    connectionGate_.AssertInTurn();
    if (!IsLoggedIn()) return notAuthorized(ctx);
    if (Error err = saveKillSwitch(false); !err.ok()) return killSwitchFailed(ctx, kSettingNotSaved, err);
    // Lifted whether or not this run loaded them: turning the switch off is
    // also the way out of rules a failed lift left behind.
    if (Error err = deps_.killSwitch.Lift(); !err.ok()) return killSwitchFailed(ctx, kRulesNotRemoved, err);
    engaged_ = false;
    answer(ctx, 200, {{"status", "Kill switch off"}});
  });
}

}  // namespace quellor::service
