// quellorservice's core: the persisted properties and the locks around
// them, the route table of the local API, the token check every route
// passes, and the handlers. main.cpp passes the production paths and
// tools; tests pass their own.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "httpserver/router.h"
#include "networkmanager/networkmanager.h"
#include "service/accountcalls.h"
#include "serviceserver/authtoken.h"
#include "serviceserver/properties.h"
#include "settingsapi/fetch.h"
#include "sysutils/release.h"

namespace quellor::service {

// Where the properties live.
inline constexpr const char* quellorServiceConfigurationPath = "/etc/quellor/quellor_service.conf";

// The account API is asked with these product values.
inline constexpr const char* kProduct = "Quellor";
inline constexpr const char* kProductVersion = "1.8";
inline constexpr const char* kPlatform = "linux";

// The largest login body accepted; a larger one is answered 400.
inline constexpr std::size_t kMaxLoginBody = 64 * 1024;

struct Dependencies {
  std::string propertiesPath;
  serviceserver::HostnameSource hostname;
  const sysutils::Release& release;            // describes the host to the account API
  const settingsapi::AccountApi& accountApi;
  networkmanager::NetworkManager& networkManager;
};

class Service {
 public:
  explicit Service(Dependencies deps);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Removes the temporary files an interrupted save left beside the
  // properties file and the profile (they may hold the password); prints
  // a line for each.
  void RemoveSaveLeftovers();

  // Reads the properties file; on any error starts from the defaults,
  // silently and without writing the file.
  void LoadProperties();

  // "%s:%d" of the loaded IP and Port.
  std::string ListenAddress() const;

  // Adds every route of the local API, each group behind the token check.
  void Register(httpserver::Router& router);

  // The middleware that admits a request only with "Token " and the
  // token of the current host name in its first Authorization header.
  httpserver::Handler TokenVerification() const;

  // A user is logged in when the stored user name is not blank.
  bool IsLoggedIn() const;

  // A copy of the current record.
  serviceserver::ServiceProperties Properties() const;

 private:
  struct RouteEntry;
  static const RouteEntry routeTable[];

  // The account settings and their list of locations as the GET routes
  // answer them. Written when the settings change rather than per request,
  // so those routes hold the lock only to take a reference.
  struct WrittenSettings {
    std::string settings;
    std::string locations;
  };
  static std::shared_ptr<const WrittenSettings> writeSettings(const settingsapi::Settings& settings);
  // The written settings when a user is logged in; otherwise answers 401
  // and gives null.
  std::shared_ptr<const WrittenSettings> loggedInSettings(httpserver::Context& ctx) const;

  bool isLoggedInLocked() const;
  // Saves `next` and makes it the record, with `written` the written form
  // of its settings (null: the settings are the current ones). A failed
  // save changes nothing, so the record stays what the file holds: it is
  // answered 500 "Could not save settings" with the error, attached to the
  // request's log line, and false is returned. The caller holds
  // propertiesMutex_.
  bool commitLocked(httpserver::Context& ctx, serviceserver::ServiceProperties next,
                    std::shared_ptr<const WrittenSettings> written = nullptr);
  // Answers 502 "Account service answer unreadable" and gives true when
  // the account API answered 200 with a body that is not an account
  // settings object; the record then stays as it is.
  static bool answerUnreadable(httpserver::Context& ctx, const settingsapi::FetchResult& fetched);
  std::string osVersion() const;
  // The stored server and protocol for a connection request; answers 401
  // (nobody logged in) or 500 (server missing from the settings) and gives
  // false instead.
  bool storedSelection(httpserver::Context& ctx, settingsapi::QuellorServer& server, std::string& protocol);

  void authCheck(httpserver::Context& ctx);
  void authLogin(httpserver::Context& ctx);
  void authLogout(httpserver::Context& ctx);
  void serversList(httpserver::Context& ctx);
  void serversServer(httpserver::Context& ctx);
  void serversAdd(httpserver::Context& ctx);
  void connectConnect(httpserver::Context& ctx);
  void connectDisconnect(httpserver::Context& ctx);
  void settingsUser(httpserver::Context& ctx);
  void settingsRefresh(httpserver::Context& ctx);
  void settingsServer(httpserver::Context& ctx);
  void settingsProtocol(httpserver::Context& ctx);
  void protocols(httpserver::Context& ctx);
  void preferredProtocol(httpserver::Context& ctx);

  Dependencies deps_;
  AccountCalls accountCalls_;
  // Lock order: connectionMutex_ before propertiesMutex_. Neither is held
  // across an account API call; propertiesMutex_ is never held across a
  // tool run.
  //
  // Guards serverProperties_ and every save of it.
  mutable std::mutex propertiesMutex_;
  // Serialises what touches the host's connection: profile writing,
  // bringing it up or down, routes and the proxy.
  std::mutex connectionMutex_;
  serviceserver::ServiceProperties serverProperties_;
  // Always the written form of serverProperties_.UserSettings; every
  // change of those settings goes through commitLocked or replaces
  // both. Guarded by propertiesMutex_; the texts themselves never change,
  // so a reference taken under the lock stays valid after it.
  std::shared_ptr<const WrittenSettings> writtenSettings_;
};

}  // namespace quellor::service
