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
#include "service/protection.h"
#include "service/statewatch.h"
#include "service/store.h"
#include "service/supervised.h"
#include "serviceserver/properties.h"
#include "supervisor/supervisor.h"
#include "supervisor/target_file.h"
#include "supervisor/worker.h"
#include "sysutils/release.h"

namespace quellor::service {

// Where the properties live.
inline constexpr const char* quellorServiceConfigurationPath = "/etc/quellor/quellor_service.conf";
// Where the connection the user wants is kept across restarts.
inline constexpr const char* kTargetPath = "/etc/quellor/target.json";
// Where the kill switch keeps the rules it has loaded.
inline constexpr const char* kKillSwitchRulesPath = "/etc/quellor/killswitch.nft";

struct Dependencies {
  std::string propertiesPath;
  std::string targetPath;  // the supervisor's target file
  localapi::HostnameSource hostname;
  const sysutils::Release& release;            // describes the host to the account API
  const accountapi::AccountApi& accountApi;
  networkmanager::NetworkManager& networkManager;
  killswitch::KillSwitch& killSwitch;
  LogSink& log;                           // the service's own lines
  std::function<std::time_t()> now = {};  // empty: the system clock
  HostSource host = {};                   // the host for the rules; empty: only the tunnel's users
  std::string bootIdPath = "/proc/sys/kernel/random/boot_id";
  supervisor::Config supervisorConfig = {};
  sysutils::Runner* reportRunner = nullptr;  // runs the problem report's tools; null: it runs none
};

class Service {
 public:
  explicit Service(Dependencies deps);
  // Stops the supervisor's retries before anything they use goes, and its
  // changes from reaching the watchers.
  ~Service() {
    worker_.Stop();
    supervisor_.SetListener({});
  }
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

  // Keeps the table of ours as it was written from now on: loaded again
  // when removed or changed, and following the host's LAN. An error when
  // a watch could not start; the rest still runs.
  Error WatchProtection() { return protection_.Watch(); }

  // Starts the supervisor once the properties are loaded and the kill
  // switch settled: the saved target (or, at the first start after a boot
  // with auto-connect on, the stored selection) is brought up when it is
  // not up already. The error says what could not be read or saved; the
  // supervisor runs all the same.
  Error StartSupervisor();

  // An event from the system for the supervisor; from any thread.
  void Post(const supervisor::Event& event) { supervisor_.Post(event); }
  // Called with the supervisor's status after every change (see
  // supervisor::Supervisor::SetListener).
  void SetSupervisorListener(supervisor::Supervisor::Listener listener) {
    supervisor_.SetListener([this, listener = std::move(listener)](const supervisor::Status& status) {
      watch_.Changed();
      listener(status);
    });
  }
  supervisor::Status SupervisorStatus() const { return supervisor_.Snapshot(); }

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
  Protection protection_;
  Connection connection_;
  SupervisedConnection supervised_;
  supervisor::TargetFile targetFile_;
  supervisor::WorkerThread worker_;
  supervisor::Supervisor supervisor_;
  Handlers handlers_;
  // Last: its thread asks the handlers for the state until it ends.
  StateWatch watch_;
};

}  // namespace quellor::service
