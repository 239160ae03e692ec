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
#include <string_view>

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
  void LoadProperties() EXCLUDES(saveMutex_, stateMutex_);

  // Brings the kill switch's rules in line with the loaded setting when the
  // service starts: with the setting on, rules left by an earlier run (a
  // connection was wanted when it stopped) are loaded again; otherwise rules
  // of ours left behind are removed. The error says what could not be done;
  // the service serves on, so that the user can still lift the rules.
  Error SettleKillSwitch() EXCLUDES(connectionGate_, stateMutex_);

  // "%s:%d" of the loaded IP and Port.
  std::string ListenAddress() const EXCLUDES(stateMutex_);

  // Adds every route of the local API, each group behind the token check.
  void Register(httpserver::Router& router);

  // The middleware that admits a request only with "Token " and the
  // token of the current host name in its first Authorization header.
  httpserver::Handler TokenVerification() const;

  // A user is logged in when the stored user name is not blank.
  bool IsLoggedIn() const EXCLUDES(stateMutex_);

  // A copy of the current record.
  serviceserver::ServiceProperties Properties() const EXCLUDES(stateMutex_);

 private:
  struct RouteEntry;
  static const RouteEntry kRouteTable[];

  // The account settings and their list of locations as the GET routes
  // answer them. Written when the settings change rather than per request.
  // The list is kept as the part of the settings' text that it is; both
  // are answered from here without a copy.
  struct WrittenSettings {
    std::string text;
    std::size_t settingsSize = 0;
    std::size_t locationsAt = 0;
    std::size_t locationsSize = 0;
    std::string_view Settings() const { return std::string_view(text).substr(0, settingsSize); }
    std::string_view Locations() const { return std::string_view(text).substr(locationsAt, locationsSize); }
  };
  static std::shared_ptr<const WrittenSettings> writeSettings(const settingsapi::Settings& settings);

  // The record as last saved, with the written form of its settings. Never
  // changed once published: a change publishes a new one, so a reader
  // holds the one it took for as long as it needs, without a lock and
  // without waiting for a save.
  struct State {
    serviceserver::ServiceProperties properties;
    std::shared_ptr<const WrittenSettings> written;
  };
  std::shared_ptr<const State> snapshot() const EXCLUDES(stateMutex_);
  // A state to publish; once the last reader lets go of it, the pages it
  // freed go back to the system.
  static std::shared_ptr<const State> makeState(serviceserver::ServiceProperties properties,
                                                std::shared_ptr<const WrittenSettings> written);
  static bool isLoggedIn(const State& state);

  // The written settings when a user is logged in; otherwise answers 401
  // and gives null.
  std::shared_ptr<const WrittenSettings> loggedInSettings(httpserver::Context& ctx) const EXCLUDES(stateMutex_);

  // Saves `next` and publishes it as the record, with `written` the
  // written form of its settings (null: the settings are the current
  // ones). A failed save changes nothing, so the record stays what the
  // file holds.
  Error saveLocked(serviceserver::ServiceProperties next, std::shared_ptr<const WrittenSettings> written = nullptr)
      REQUIRES(saveMutex_) EXCLUDES(stateMutex_);
  // saveLocked for a request: a failed save is answered 500 "Could not
  // save settings" with the error, attached to the request's log line,
  // and false is returned.
  bool commitLocked(httpserver::Context& ctx, serviceserver::ServiceProperties next,
                    std::shared_ptr<const WrittenSettings> written = nullptr) REQUIRES(saveMutex_)
      EXCLUDES(stateMutex_);
  // Answers 502 "Account service answer unreadable" and gives true when
  // the account API answered 200 with a body that is not an account
  // settings object; the record then stays as it is. A settings object
  // with fields the reading rules left out is used: the first such
  // problem goes to the request's log line.
  static bool answerUnreadable(httpserver::Context& ctx, const accountapi::FetchResult& fetched);
  std::string osVersion() const;
  // The stored server and protocol for a connection request; answers 401
  // (nobody logged in) or 500 (server missing from the settings) and gives
  // false instead.
  bool storedSelection(httpserver::Context& ctx, settingsapi::QuellorServer& server, std::string& protocol)
      REQUIRES(connectionGate_) EXCLUDES(stateMutex_);

  void authCheck(httpserver::Context& ctx) EXCLUDES(stateMutex_);
  void authLogin(httpserver::Context& ctx) EXCLUDES(saveMutex_, stateMutex_);
  void authLogout(httpserver::Context& ctx) EXCLUDES(connectionGate_, saveMutex_, stateMutex_);
  void serversList(httpserver::Context& ctx) EXCLUDES(stateMutex_);
  void serversServer(httpserver::Context& ctx) EXCLUDES(stateMutex_);
  void serversAdd(httpserver::Context& ctx) EXCLUDES(connectionGate_, saveMutex_, stateMutex_);
  void serversAddInTurn(httpserver::Context& ctx) REQUIRES(connectionGate_) EXCLUDES(saveMutex_, stateMutex_);
  void connectConnect(httpserver::Context& ctx) EXCLUDES(connectionGate_, stateMutex_);
  void connectInTurn(httpserver::Context& ctx, const sysutils::CancelToken& cancel) REQUIRES(connectionGate_)
      EXCLUDES(stateMutex_);
  void connectDisconnect(httpserver::Context& ctx) EXCLUDES(connectionGate_, stateMutex_);
  void connectState(httpserver::Context& ctx) EXCLUDES(stateMutex_);
  void settingsUser(httpserver::Context& ctx) EXCLUDES(stateMutex_);
  void settingsRefresh(httpserver::Context& ctx) EXCLUDES(saveMutex_, stateMutex_);
  void settingsServer(httpserver::Context& ctx) EXCLUDES(stateMutex_);
  void settingsProtocol(httpserver::Context& ctx) EXCLUDES(stateMutex_);
  void protocols(httpserver::Context& ctx) EXCLUDES(stateMutex_);
  void preferredProtocol(httpserver::Context& ctx) EXCLUDES(stateMutex_);
  void killSwitchShow(httpserver::Context& ctx) EXCLUDES(stateMutex_);
  void killSwitchOn(httpserver::Context& ctx) EXCLUDES(connectionGate_, saveMutex_, stateMutex_);
  void killSwitchOff(httpserver::Context& ctx) EXCLUDES(connectionGate_, saveMutex_, stateMutex_);

  bool killSwitchSetting() const EXCLUDES(stateMutex_);
  // Whether rules of ours are in force now. nft is asked only when the
  // service loaded them, so that rules somebody else removed are not
  // reported.
  bool killSwitchBlocking() const;
  // Loads the rules for the wanted connection.
  Error engageKillSwitchLocked(const killswitch::Passage& passage) REQUIRES(connectionGate_);
  // Lifts the rules when they may be in force and forgets the wanted
  // connection.
  Error liftKillSwitchLocked() REQUIRES(connectionGate_) EXCLUDES(stateMutex_);
  // Saves the record with the kill switch set to `on`; on failure the
  // record keeps its old value.
  Error saveKillSwitch(bool on) EXCLUDES(saveMutex_, stateMutex_);

  Dependencies deps_;
  AccountCalls accountCalls_;
  // Lock order: a turn of connectionGate_, then saveMutex_, then
  // stateMutex_. None is held across an account API call; saveMutex_ and
  // stateMutex_ are never held across a tool run, and stateMutex_ is never
  // held across a save: readers only ever wait for a pointer copy.
  //
  // Orders what touches the host's connection: profile writing, bringing
  // it up or down, routes, the proxy and the kill switch. Disconnect and
  // logout cancel a connect instead of waiting behind it.
  ConnectionGate connectionGate_ ACQUIRED_BEFORE(saveMutex_);
  // Serialises the changes of the record: each reads the state, saves the
  // changed record and publishes it before the next begins, so changes
  // reach the file and the readers in the order they were accepted.
  mutable Mutex saveMutex_ ACQUIRED_BEFORE(stateMutex_);
  // Held only to take or swap the state's pointer, or for connected_.
  mutable Mutex stateMutex_;
  std::shared_ptr<const State> state_ GUARDED_BY(stateMutex_);

  // What the last successful PUT /connect brought up, until it is taken
  // down. Only an addition to NetworkManager's live state, which alone
  // says whether the tunnel is up.
  struct Connected {
    bool up = false;
    settingsapi::QuellorServer server;
    std::string protocol;
    std::time_t since = 0;
  };
  Connected connected_ GUARDED_BY(stateMutex_);
  // What the kill switch lets through for the connection wanted since the
  // last PUT /connect, until DELETE /connect or logout; empty when none is.
  std::optional<killswitch::Passage> wanted_ GUARDED_BY(connectionGate_);
  // Whether the rules are loaded by us. Written in a turn of connectionGate_;
  // read without it, so that a status request never waits for a connect.
  std::atomic<bool> engaged_{false};
};

}  // namespace quellor::service
