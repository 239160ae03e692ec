// quellorservice's core: the persisted properties and the locks around
// them, the route table of the local API, the token check every route
// passes, and the handlers. main.cpp passes the production paths and
// tools; tests pass their own.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/log_sink.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "httpserver/router.h"
#include "killswitch/killswitch.h"
#include "networkmanager/networkmanager.h"
#include "service/accountcalls.h"
#include "service/connection_gate.h"
#include "localapi/authtoken.h"
#include "serviceserver/properties.h"
#include "accountapi/accountapi.h"
#include "sysutils/release.h"

namespace quellor::service {

// Where the properties live.
inline constexpr const char* quellorServiceConfigurationPath = "/etc/quellor/quellor_service.conf";
// Where the kill switch keeps the rules it has loaded.
inline constexpr const char* kKillSwitchRulesPath = "/etc/quellor/killswitch.nft";

// The account API is asked with these product values.
inline constexpr const char* kProduct = "Quellor";
inline constexpr const char* kProductVersion = QUELLOR_VERSION;
inline constexpr const char* kPlatform = "linux";

// The largest login body accepted; a larger one is answered 400.
inline constexpr std::size_t kMaxLoginBody = 64 * 1024;

struct Dependencies {
  std::string propertiesPath;
  localapi::HostnameSource hostname;
  const sysutils::Release& release;            // describes the host to the account API
  const accountapi::AccountApi& accountApi;
  networkmanager::NetworkManager& networkManager;
  killswitch::KillSwitch& killSwitch;
  LogSink& log;                           // the service's own lines
  std::function<std::time_t()> now = {};  // empty: the system clock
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
  void LoadProperties() EXCLUDES(propertiesMutex_);

  // Brings the kill switch's rules in line with the loaded setting when the
  // service starts: with the setting on, rules left by an earlier run (a
  // connection was wanted when it stopped) are loaded again; otherwise rules
  // of ours left behind are removed. The error says what could not be done;
  // the service serves on, so that the user can still lift the rules.
  Error SettleKillSwitch() EXCLUDES(connectionGate_, propertiesMutex_);

  // "%s:%d" of the loaded IP and Port.
  std::string ListenAddress() const EXCLUDES(propertiesMutex_);

  // Adds every route of the local API, each group behind the token check.
  void Register(httpserver::Router& router);

  // The middleware that admits a request only with "Token " and the
  // token of the current host name in its first Authorization header.
  httpserver::Handler TokenVerification() const;

  // A user is logged in when the stored user name is not blank.
  bool IsLoggedIn() const EXCLUDES(propertiesMutex_);

  // A copy of the current record.
  serviceserver::ServiceProperties Properties() const EXCLUDES(propertiesMutex_);

 private:
  struct RouteEntry;
  static const RouteEntry kRouteTable[];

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
  std::shared_ptr<const WrittenSettings> loggedInSettings(httpserver::Context& ctx) const
      EXCLUDES(propertiesMutex_);

  bool isLoggedInLocked() const REQUIRES(propertiesMutex_);
  // Saves `next` and makes it the record, with `written` the written form
  // of its settings (null: the settings are the current ones). A failed
  // save changes nothing, so the record stays what the file holds: it is
  // answered 500 "Could not save settings" with the error, attached to the
  // request's log line, and false is returned.
  bool commitLocked(httpserver::Context& ctx, serviceserver::ServiceProperties next,
                    std::shared_ptr<const WrittenSettings> written = nullptr) REQUIRES(propertiesMutex_);
  // Answers 502 "Account service answer unreadable" and gives true when
  // the account API answered 200 with a body that is not an account
  // settings object; the record then stays as it is.
  static bool answerUnreadable(httpserver::Context& ctx, const accountapi::FetchResult& fetched);
  std::string osVersion() const;
  // The stored server and protocol for a connection request; answers 401
  // (nobody logged in) or 500 (server missing from the settings) and gives
  // false instead.
  bool storedSelection(httpserver::Context& ctx, settingsapi::QuellorServer& server, std::string& protocol)
      REQUIRES(connectionGate_) EXCLUDES(propertiesMutex_);

  void authCheck(httpserver::Context& ctx);
  void authLogin(httpserver::Context& ctx) EXCLUDES(propertiesMutex_);
  void authLogout(httpserver::Context& ctx) EXCLUDES(connectionGate_, propertiesMutex_);
  void serversList(httpserver::Context& ctx);
  void serversServer(httpserver::Context& ctx) EXCLUDES(propertiesMutex_);
  void serversAdd(httpserver::Context& ctx) EXCLUDES(connectionGate_, propertiesMutex_);
  void serversAddInTurn(httpserver::Context& ctx) REQUIRES(connectionGate_) EXCLUDES(propertiesMutex_);
  void connectConnect(httpserver::Context& ctx) EXCLUDES(connectionGate_, propertiesMutex_);
  void connectInTurn(httpserver::Context& ctx, const sysutils::CancelToken& cancel) REQUIRES(connectionGate_)
      EXCLUDES(propertiesMutex_);
  void connectDisconnect(httpserver::Context& ctx) EXCLUDES(connectionGate_, propertiesMutex_);
  void connectState(httpserver::Context& ctx) EXCLUDES(propertiesMutex_);
  void settingsUser(httpserver::Context& ctx);
  void settingsRefresh(httpserver::Context& ctx) EXCLUDES(propertiesMutex_);
  void settingsServer(httpserver::Context& ctx) EXCLUDES(propertiesMutex_);
  void settingsProtocol(httpserver::Context& ctx) EXCLUDES(propertiesMutex_);
  void protocols(httpserver::Context& ctx) EXCLUDES(propertiesMutex_);
  void preferredProtocol(httpserver::Context& ctx) EXCLUDES(propertiesMutex_);
  void killSwitchShow(httpserver::Context& ctx) EXCLUDES(propertiesMutex_);
  void killSwitchOn(httpserver::Context& ctx) EXCLUDES(connectionGate_, propertiesMutex_);
  void killSwitchOff(httpserver::Context& ctx) EXCLUDES(connectionGate_, propertiesMutex_);

  bool killSwitchSetting() const EXCLUDES(propertiesMutex_);
  // Loads the rules for the wanted connection.
  Error engageKillSwitchLocked(const killswitch::Passage& passage) REQUIRES(connectionGate_);
  // Lifts the rules when they may be in force and forgets the wanted
  // connection.
  Error liftKillSwitchLocked() REQUIRES(connectionGate_) EXCLUDES(propertiesMutex_);
  // Saves the record with the kill switch set to `on`; on failure the
  // record keeps its old value.
  Error saveKillSwitch(bool on) EXCLUDES(propertiesMutex_);

  Dependencies deps_;
  AccountCalls accountCalls_;
  // Lock order: a turn of connectionGate_ before propertiesMutex_. Neither
  // is held across an account API call; propertiesMutex_ is never held
  // across a tool run.
  //
  // Orders what touches the host's connection: profile writing, bringing
  // it up or down, routes, the proxy and the kill switch. Disconnect and
  // logout cancel a connect instead of waiting behind it.
  ConnectionGate connectionGate_ ACQUIRED_BEFORE(propertiesMutex_);
  // Guards serverProperties_ and every save of it.
  mutable Mutex propertiesMutex_;
  serviceserver::ServiceProperties serverProperties_ GUARDED_BY(propertiesMutex_);
  // Always the written form of serverProperties_.UserSettings; every
  // change of those settings goes through commitLocked or replaces
  // both. Guarded by propertiesMutex_; the texts themselves never change,
  // so a reference taken under the lock stays valid after it.
  std::shared_ptr<const WrittenSettings> writtenSettings_ GUARDED_BY(propertiesMutex_);

  // What the last successful PUT /connect brought up, until it is taken
  // down. Only an addition to NetworkManager's live state, which alone
  // says whether the tunnel is up. Guarded by propertiesMutex_.
  struct Connected {
    bool up = false;
    settingsapi::QuellorServer server;
    std::string protocol;
    std::time_t since = 0;
  };
  Connected connected_ GUARDED_BY(propertiesMutex_);
  // What the kill switch lets through for the connection wanted since the
  // last PUT /connect, until DELETE /connect or logout; empty when none is.
  std::optional<killswitch::Passage> wanted_ GUARDED_BY(connectionGate_);
  // Whether the rules are loaded by us. Written in a turn of connectionGate_;
  // read without it, so that a status request never waits for a connect.
  std::atomic<bool> engaged_{false};
};

}  // namespace quellor::service
