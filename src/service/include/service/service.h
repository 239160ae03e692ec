// quellorservice's core, wired together: the store of the record, the
// owner of the host's connection, the account API calls and the handlers
// behind the local API's routes. main.cpp passes the production paths and
// tools; tests pass their own.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "accountapi/accountapi.h"
#include "common/log_sink.h"
#include "eventloop/loop.h"
#include "httpserver/router.h"
#include "killswitch/firewall.h"
#include "service/callersessions.h"
#include "latency/cache.h"
#include "latency/prober.h"
#include "localapi/authtoken.h"
#include "networkmanager/networkmanager.h"
#include "service/accountcalls.h"
#include "service/connection.h"
#include "service/handlers.h"
#include "service/latency.h"
#include "service/protection.h"
#include "service/status.h"
#include "service/statewatch.h"
#include "service/store.h"
#include "service/supervised.h"
#include "service/properties.h"
#include "supervisor/supervisor.h"
#include "supervisor/target_file.h"
#include "supervisor/worker.h"
#include "networkmanager/release.h"
#include "split/splitter.h"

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
  std::string pausePath = {};  // where a pause is kept; empty: "pause.json" beside the target file
  localapi::HostnameSource hostname;
  const networkmanager::Release& release;            // describes the host to the account API
  const accountapi::AccountApi& accountApi;
  networkmanager::NetworkManager& networkManager;
  killswitch::Firewall& firewall;        // holds the table of ours
  LogSink& log;                           // the service's own lines
  std::function<std::time_t()> now = {};  // the wall clock of the answers; empty: the system clock
  std::function<supervisor::TimePoint()> steadyNow = {};  // the supervisor's clock; empty: the steady clock
  HostSource host = {};                   // the host for the rules; empty: only the tunnel's users
  std::string bootIdPath = "/proc/sys/kernel/random/boot_id";
  // Retries wait at most 4 s: a server back after an outage carries
  // traffic again within seconds.
  supervisor::Config supervisorConfig = {.longestWait = std::chrono::seconds(4)};
  // Measures the round trips to the servers; null: the host's own sockets,
  // marked for the kill switch and bound to the physical link.
  latency::Prober* prober = nullptr;
  process::Runner* reportRunner = nullptr;  // runs the problem report's tools; null: it runs none
  // Split tunnelling: where the excluded programs run (null: the host
  // mounts no cgroup v2 hierarchy), and whether the routing rule and table
  // of the way around are written (the host's own service only).
  std::unique_ptr<split::Placement> splitPlacement = nullptr;
  bool splitRouting = false;
  // Finds a caller's SSH login, kept open while the LAN is blocked; empty:
  // from the kernel.
  SessionFinder sessionFinder = {};
  // The host's established connections, which tell when such a login
  // ended; empty: from the kernel.
  EstablishedSource established = {};
};

class Service {
 public:
  explicit Service(Dependencies deps);
  // Stops the supervisor's retries before anything they use goes, its
  // changes from reaching the watchers, and the event loop's dispatches.
  ~Service() {
    worker_.Stop();
    supervisor_.SetListener({});
    loop_.Stop();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Removes the temporary files an interrupted save left beside the
  // properties file and the profile (they may hold the password); prints
  // a line for each.
  void RemoveSaveLeftovers();

  // Reads the properties file; on any error starts from the defaults,
  // silently and without writing the file.
  void LoadProperties();

  // Brings the kill switch's rules in line with the loaded setting when the
  // service starts (Connection::SettleKillSwitch). The service serves on
  // after an error, so that the user can still lift the rules.
  Error SettleKillSwitch() { return connection_.SettleKillSwitch(); }

  // Keeps the table of ours as it was written from now on: loaded again
  // when removed or changed, and following the host's LAN. An error when
  // a watch could not start; the rest still runs.
  Error WatchProtection() { return protection_.Watch(loop_); }

  // The service's one event loop, running from the start: every descriptor
  // the service waits on is a source of it (the system's events are added
  // by their owner, which must go before the service).
  eventloop::EventLoop& Loop() { return loop_; }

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
  // Where the status learns how the tunnel fares.
  void SetHealthSource(StatusBuilder::HealthSource source) { status_.SetHealthSource(std::move(source)); }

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
  properties::ServiceProperties Properties() const { return store_.Snapshot()->properties; }

 private:
  void pickFastest(const State& state, supervisor::Target& selection);

  Dependencies deps_;
  // First: its sources below take themselves off it as they go.
  eventloop::EventLoop loop_;
  Store store_;
  AccountCalls accountCalls_;
  Protection protection_;
  CallerSessions callerSessions_;
  Connection connection_;
  SupervisedConnection supervised_;
  supervisor::TargetFile targetFile_;
  supervisor::WorkerThread worker_;
  supervisor::Supervisor supervisor_;
  StatusBuilder status_;
  // After the loop and the protection it tells of its changes.
  split::Splitter splitter_;
  std::unique_ptr<latency::Prober> ownProber_;
  latency::Cache latency_;
  LatencyAnswers latencyAnswers_;
  Handlers handlers_;
  Pause pause_;
  // Last: the loop asks it for the state, which asks the handlers.
  StateWatch watch_;
};

}  // namespace quellor::service
