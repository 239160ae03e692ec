// quellorservice's core, wired together: the store of the record, the
// owner of the host's connection, the account API calls and the handlers
// behind the local API's routes. main.cpp passes the production paths and
// tools; tests pass their own.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "accountapi/accountapi.h"
#include "common/log_sink.h"
#include "httpserver/router.h"
#include "killswitch/killswitch.h"
#include "localapi/authtoken.h"
#include "networkmanager/networkmanager.h"
#include "service/accountcalls.h"
#include "service/connection.h"
#include "service/handlers.h"
#include "service/store.h"
#include "serviceserver/properties.h"
#include "sysutils/release.h"

namespace quellor::service {

// Where the properties live.
inline constexpr const char* quellorServiceConfigurationPath = "/etc/quellor/quellor_service.conf";
// Where the kill switch keeps the rules it has loaded.
inline constexpr const char* kKillSwitchRulesPath = "/etc/quellor/killswitch.nft";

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
  void LoadProperties() { store_.Load(); }

  // Brings the kill switch's rules in line with the loaded setting when the
  // service starts (Connection::SettleKillSwitch). The service serves on
  // after an error, so that the user can still lift the rules.
  Error SettleKillSwitch() { return connection_.SettleKillSwitch(); }

  // "%s:%d" of the loaded IP and Port.
  std::string ListenAddress() const;

  // Adds every route of the local API (routes.h).
  void Register(httpserver::Router& router);

  // A user is logged in when the stored user name is not blank.
  bool IsLoggedIn() const { return store_.Snapshot()->LoggedIn(); }

  // A copy of the current record.
  serviceserver::ServiceProperties Properties() const { return store_.Snapshot()->properties; }

 private:
  Dependencies deps_;
  Store store_;
  AccountCalls accountCalls_;
  Connection connection_;
  Handlers handlers_;
};

}  // namespace quellor::service
