#include "service/service.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "jsonform/jsonform.h"
#include "serviceclient/loginjson.h"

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

void toolFailed(Context& ctx, const char* status, const networkmanager::ToolOutput& out) {
  answer(ctx, 400,
         {{"error", out.error.message()}, {"status", status}, {"stderr", out.err}, {"stdout", out.out}});
}

const char* const kTokenScheme = "Token ";

bool sameBytes(const std::string& a, const std::string& b) {
  // Constant time over the token, so its bytes cannot be guessed from
  // answer times.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}


}  // namespace

// The route table: every route of the local API, in registration order,
// under its group. Each group gets the token check as its middleware.
// Handlers that answer a few bytes read from the properties never block
// (the properties lock is held for in-memory changes and a save, never
// across the account API or a tool), so they are served on the I/O threads.
// The settings and the lists of locations stay on the pool: their answers
// run to hundreds of kilobytes, and copying and sending them would hold up
// an I/O thread.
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
}  // namespace

const Service::RouteEntry Service::routeTable[] = {
    {"/auth", "GET", "", &Service::authCheck, kNever},
    {"/auth", "POST", "", &Service::authLogin, kMay},
    {"/auth", "DELETE", "", &Service::authLogout, kMay},
    {"/servers", "GET", "", &Service::serversList, kMay},
    {"/servers", "GET", "/:servername", &Service::serversServer, kNever},
    {"/servers", "PUT", "/:servername", &Service::serversAdd, kMay},
    {"/servers", "PUT", "/:servername/:protocol", &Service::serversAdd, kMay},
    {"/connect", "PUT", "", &Service::connectConnect, kMay},
    {"/connect", "DELETE", "", &Service::connectDisconnect, kMay},
    {"/settings", "GET", "", &Service::settingsUser, kMay},
    {"/settings", "GET", "/refresh", &Service::settingsRefresh, kMay},
    {"/settings", "GET", "/server", &Service::settingsServer, kNever},
    {"/settings", "GET", "/servers", &Service::serversList, kMay},
    {"/settings", "GET", "/protocol", &Service::settingsProtocol, kNever},
    {"/settings", "GET", "/protocols", &Service::protocols, kNever},
    {"/settings", "GET", "/preferredprotocol", &Service::preferredProtocol, kNever},
};

Service::Service(Dependencies deps) : deps_(std::move(deps)), accountCalls_(deps_.accountApi) {
  serverProperties_ = serviceserver::NewServiceProperties();
  writtenSettings_ = writeSettings(serverProperties_.UserSettings);
}

void Service::RemoveSaveLeftovers() {
  for (const std::string& path : {deps_.propertiesPath, deps_.networkManager.ProfilePath()}) {
    Result<std::vector<std::string>> removed = file::RemoveLeftovers(path);
    for (const std::string& name : removed.value) {
      std::printf("Removed %s, left by an interrupted save of %s\n", text::Loggable(name).c_str(),
                  text::Loggable(path).c_str());
    }
    if (removed.err) std::printf("%s\n", text::Loggable(removed.err.message()).c_str());
  }
  std::fflush(stdout);
}

void Service::LoadProperties() {
  serviceserver::ServiceProperties loaded;
  if (loaded.Load(deps_.propertiesPath)) loaded = serviceserver::NewServiceProperties();
  std::shared_ptr<const WrittenSettings> written = writeSettings(loaded.UserSettings);
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  serverProperties_ = std::move(loaded);
  writtenSettings_ = std::move(written);
}

std::string Service::ListenAddress() const {
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  return serverProperties_.IP + ":" + std::to_string(serverProperties_.Port);
}

serviceserver::ServiceProperties Service::Properties() const {
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  return serverProperties_;
}

void Service::Register(httpserver::Router& router) {
  httpserver::Handler tokenCheck = TokenVerification();
  httpserver::Group* group = nullptr;
  std::string current;
  for (const RouteEntry& route : routeTable) {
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
  serviceserver::HostnameSource hostname = deps_.hostname;
  return [hostname](Context& ctx) {
    Result<std::string> token = serviceserver::AuthToken(hostname);
    if (token.err) {
      ctx.AttachError("Could not get authentication token: " + token.err.message());
      ctx.AbortWithStatus(500);
      return;
    }
    std::optional<std::string> value = ctx.Header("Authorization");
    if (!value) {
      ctx.AttachError("No Auth Token submitted");
      ctx.AbortWithStatus(401);
      return;
    }
    const std::string scheme = kTokenScheme;
    if (value->compare(0, scheme.size(), scheme) != 0 ||
        !sameBytes(value->substr(std::min(value->size(), scheme.size())), token.value)) {
      ctx.AttachError("Authorization Failed");
      ctx.AbortWithStatus(401);
      return;
    }
    ctx.Set("TokenAuth", "true");
  };
}

bool Service::isLoggedInLocked() const {
  return !text::TrimSpace(serverProperties_.Username).empty();
}

bool Service::IsLoggedIn() const {
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  return isLoggedInLocked();
}

bool Service::commitLocked(Context& ctx, serviceserver::ServiceProperties next,
                           std::shared_ptr<const WrittenSettings> written) {
  if (Error err = next.Save(deps_.propertiesPath)) {
    ctx.AttachError("Could not save settings: " + err.message());
    answer(ctx, 500, {{"error", err.message()}, {"status", "Could not save settings"}});
    return false;
  }
  serverProperties_ = std::move(next);
  if (written) writtenSettings_ = std::move(written);
  return true;
}

bool Service::answerUnreadable(Context& ctx, const settingsapi::FetchResult& fetched) {
  if (fetched.err || fetched.status != 200 || fetched.decodeErr.ok()) return false;
  ctx.AttachError("Account service answer unreadable: " + fetched.decodeErr.message());
  answer(ctx, 502, {{"status", "Account service answer unreadable"}});
  return true;
}

std::shared_ptr<const Service::WrittenSettings> Service::writeSettings(
    const settingsapi::Settings& settings) {
  return std::make_shared<const WrittenSettings>(
      WrittenSettings{jsonform::Write(settings), jsonform::Write(settings.Vpn.Locations)});
}

std::shared_ptr<const Service::WrittenSettings> Service::loggedInSettings(Context& ctx) const {
  std::shared_ptr<const WrittenSettings> written;
  {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    if (isLoggedInLocked()) written = writtenSettings_;
  }
  if (!written) notAuthorized(ctx);
  return written;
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

  serviceclient::ServiceLoginJson body;
  if (ctx.Body().size() > kMaxLoginBody || jsonform::Read(ctx.Body(), body) ||
      body.User.empty() || body.Password.empty()) {
    ctx.AbortWithStatus(400);
    return;
  }

  // The account API may take seconds; the record stays free meanwhile.
  settingsapi::FetchResult fetched = accountCalls_.Fetch(body.User, body.Password, os);
  if (answerUnreadable(ctx, fetched)) return;
  std::shared_ptr<const WrittenSettings> written;
  if (!fetched.err && fetched.status == 200) written = writeSettings(fetched.settings);

  std::lock_guard<std::mutex> lock(propertiesMutex_);
  if (fetched.err) {
    // No answer from the account API says nothing about the credentials:
    // whoever is logged in stays.
    notAuthorized(ctx);
    return;
  }
  serviceserver::ServiceProperties next = serverProperties_;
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
  std::lock_guard<std::mutex> connection(connectionMutex_);
  Result<QuellorServer> server;
  std::string protocol;
  {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    server = serverProperties_.Server();
    protocol = serverProperties_.Protocol;
    serviceserver::ServiceProperties next = serverProperties_;
    next.ResetAuth();
    // Still logged in as the file says: the connection stays as it is too.
    if (!commitLocked(ctx, std::move(next))) return;
  }
  if (server.err) {
    lookupFailed(ctx, server.err);
    return;
  }
  (void)deps_.networkManager.Disconnect(server.value, protocol);
  answer(ctx, 200, {{"status", "Logout completed"}});
}

// Servers and settings ----------------------------------------------------

void Service::serversList(Context& ctx) {
  if (auto written = loggedInSettings(ctx)) ctx.JSON(200, written->locations);
}

void Service::serversServer(Context& ctx) {
  const std::string name = ctx.Param("servername");
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  if (!isLoggedInLocked()) return notAuthorized(ctx);
  Result<QuellorServer> found = serverProperties_.UserSettings.FindServerByString(name);
  if (found.err) {
    answer(ctx, 404, {{"status", "Server " + name + " not found"}});
    return;
  }
  ctx.JSON(200, jsonform::Write(found.value));
}

void Service::serversAdd(Context& ctx) {
  // Held to the end, so the profile on disk always belongs to the last
  // stored selection.
  std::lock_guard<std::mutex> connection(connectionMutex_);
  QuellorServer server;
  std::string username, password, protocol;
  {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    if (!isLoggedInLocked()) return notAuthorized(ctx);
    Result<QuellorServer> found =
        serverProperties_.UserSettings.FindServerByString(ctx.Param("servername"));
    if (found.err) return lookupFailed(ctx, found.err);
    server = std::move(found.value);
    // The route without a protocol segment takes the account's preferred
    // one; any text is stored and handed on.
    std::string protocolParam = ctx.Param("protocol");
    protocol = text::ToLower(
        protocolParam.empty() ? serverProperties_.UserSettings.GetPreferredProtocol() : protocolParam);
    username = serverProperties_.Username;
    password = serverProperties_.Password;
  }
  // The selection is saved while the new profile waits complete beside
  // the old one, and the profile replaced only once the selection is on
  // disk: a profile that cannot be written stores no selection, and a
  // selection that cannot be saved leaves the old profile in place.
  bool stored = false;
  std::string oldHostname, oldProtocol;
  const auto storeSelection = [&]() -> Error {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    oldHostname = serverProperties_.ServerHostname;
    oldProtocol = serverProperties_.Protocol;
    serviceserver::ServiceProperties next = serverProperties_;
    next.ServerHostname = server.Hostname;
    next.Protocol = protocol;
    stored = commitLocked(ctx, std::move(next));
    return stored ? Error() : Error::New("selection not saved");
  };
  // A template that cannot be read throws; the router answers 500.
  Error err = deps_.networkManager.GenerateConfig(username, password, protocol, server, 0, storeSelection);
  if (ctx.Written()) return;  // the selection could not be saved: answered 500
  if (err && stored) {
    // The profile could not take its place after the selection was saved:
    // the old selection goes back with the old profile.
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    serviceserver::ServiceProperties previous = serverProperties_;
    previous.ServerHostname = oldHostname;
    previous.Protocol = oldProtocol;
    if (!commitLocked(ctx, std::move(previous))) return;
  }
  if (err) {
    ctx.AttachError("Profile not written: " + err.message());
    answer(ctx, 400, {{"status", "Server connection entry creation failed"}});
    return;
  }
  answer(ctx, 200, {{"status", "Server connection entry created"}});
}

void Service::settingsUser(Context& ctx) {
  if (auto written = loggedInSettings(ctx)) ctx.JSON(200, written->settings);
}

void Service::settingsRefresh(Context& ctx) {
  const std::string os = osVersion();
  std::string username, password;
  {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    if (!isLoggedInLocked()) return notAuthorized(ctx);
    username = serverProperties_.Username;
    password = serverProperties_.Password;
  }

  settingsapi::FetchResult fetched = accountCalls_.Fetch(username, password, os);
  if (answerUnreadable(ctx, fetched)) return;
  std::shared_ptr<const WrittenSettings> written;
  if (!fetched.err && fetched.status == 200) written = writeSettings(fetched.settings);

  std::lock_guard<std::mutex> lock(propertiesMutex_);
  if (fetched.err) {
    answer(ctx, 503, {{"status", "Account service unreachable"}});
    return;
  }
  // A login or logout that came in while the account API was asked has
  // the last word over this answer about the earlier credentials.
  const bool same = serverProperties_.Username == username && serverProperties_.Password == password;
  serviceserver::ServiceProperties next = serverProperties_;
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
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  if (!isLoggedInLocked()) return notAuthorized(ctx);
  Result<QuellorServer> server = serverProperties_.Server();
  if (server.err) return lookupFailed(ctx, server.err);
  ctx.JSON(200, jsonform::Write(server.value));
}

void Service::settingsProtocol(Context& ctx) {
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  if (!isLoggedInLocked()) return notAuthorized(ctx);
  ctx.JSON(200, jsonform::Write(std::vector<std::string>{serverProperties_.Protocol}));
}

void Service::protocols(Context& ctx) {
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  if (!isLoggedInLocked()) return notAuthorized(ctx);
  ctx.JSON(200, jsonform::Write(serverProperties_.UserSettings.AccountProtocols()));
}

void Service::preferredProtocol(Context& ctx) {
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  if (!isLoggedInLocked()) return notAuthorized(ctx);
  ctx.JSON(200, jsonform::Write(serverProperties_.UserSettings.GetPreferredProtocol()));
}

// Connection --------------------------------------------------------------

bool Service::storedSelection(Context& ctx, QuellorServer& server, std::string& protocol) {
  Result<QuellorServer> found;
  {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    if (!isLoggedInLocked()) {
      notAuthorized(ctx);
      return false;
    }
    found = serverProperties_.Server();
    protocol = serverProperties_.Protocol;
  }
  if (found.err) {
    lookupFailed(ctx, found.err);
    return false;
  }
  server = std::move(found.value);
  return true;
}

void Service::connectConnect(Context& ctx) {
  std::lock_guard<std::mutex> connection(connectionMutex_);
  QuellorServer server;
  std::string protocol;
  if (!storedSelection(ctx, server, protocol)) return;
  if (server.Name.empty()) {
    answer(ctx, 404, {{"status", "Server not found"}});
    return;
  }
  networkmanager::NetworkManager& nm = deps_.networkManager;
  if (protocol == networkmanager::kScintraProtocol) {
    nm.KillScintra();
    if (nm.StartScintra(server, 443)) {
      answer(ctx, 400, {{"status", "Scintra proxy start request failed"}});
      (void)nm.Disconnect(server, protocol);
      return;
    }
  }
  networkmanager::ToolOutput up = nm.Connect(server, protocol);
  if (up.error) {
    toolFailed(ctx, "Server connect request failed", up);
    // Takes down whatever half came up.
    (void)nm.Disconnect(server, protocol);
    return;
  }
  answer(ctx, 200, {{"status", "Quellor Connected"}});
}

void Service::connectDisconnect(Context& ctx) {
  std::lock_guard<std::mutex> connection(connectionMutex_);
  QuellorServer server;
  std::string protocol;
  if (!storedSelection(ctx, server, protocol)) return;
  networkmanager::NetworkManager& nm = deps_.networkManager;
  networkmanager::ToolOutput down = nm.Disconnect(server, protocol);
  if (protocol == networkmanager::kScintraProtocol) nm.KillScintra();
  if (down.error) return toolFailed(ctx, "Server disconnect request failed", down);
  answer(ctx, 200, {{"status", "Quellor Disconnected"}});
}

}  // namespace quellor::service
