// The local API's handlers: each reads its request, asks the store or the
// connection owner, and writes the answer. The route table (routes.h)
// says which path reaches which.
#pragma once

#include <cstddef>
#include <string>

#include "accountapi/accountapi.h"
#include "httpserver/router.h"
#include "service/latency.h"
#include "service/accountcalls.h"
#include "service/callersessions.h"
#include "service/connection.h"
#include "service/pause.h"
#include "service/protection.h"
#include "split/splitter.h"
#include "service/status.h"
#include "service/store.h"
#include "service/statewatch.h"
#include "service/supervised.h"
#include "supervisor/supervisor.h"
#include "localapi/authtoken.h"
#include "localapi/settingrows.h"
#include "networkmanager/release.h"
#include "process/runner.h"

namespace quellor::service {

// The largest login body accepted; a larger one is answered 400.
inline constexpr std::size_t kMaxLoginBody = 64 * 1024;

class Handlers {
 public:
  // Connects, disconnects and logouts go through `supervisor`, which keeps
  // the connection the user asked for; `supervised` runs the user's first
  // attempt; `status` builds the connection's state.
  Handlers(Store& store, Connection& connection, supervisor::Supervisor& supervisor, SupervisedConnection& supervised,
           const StatusBuilder& status, AccountCalls& accountCalls, const networkmanager::Release& release)
      : store_(store),
        connection_(connection),
        supervisor_(supervisor),
        supervised_(supervised),
        status_(status),
        accountCalls_(accountCalls),
        release_(release) {}
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  void AuthCheck(httpserver::Context& ctx);
  void AuthLogin(httpserver::Context& ctx);
  void AuthLogout(httpserver::Context& ctx);
  void ServersList(httpserver::Context& ctx);
  // The locations' names and host names only.
  void ServerNames(httpserver::Context& ctx);
  void ServersServer(httpserver::Context& ctx);
  void ServersAdd(httpserver::Context& ctx);
  void ConnectConnect(httpserver::Context& ctx);
  void ConnectDisconnect(httpserver::Context& ctx);
  void ConnectState(httpserver::Context& ctx);
  // PUT /connect/pause/:seconds: the connection taken down for that long
  // (60 to 86400), then brought back by itself; DELETE /connect/pause:
  // back now.
  void ConnectPause(httpserver::Context& ctx);
  void ConnectResume(httpserver::Context& ctx);
  // The pause's end: the stored selection connected again, as a connect
  // would; its outcome goes to the log. Off the loop's thread.
  void ResumeAfterPause();
  void SettingsUser(httpserver::Context& ctx);
  void SettingsRefresh(httpserver::Context& ctx);
  void SettingsServer(httpserver::Context& ctx);
  void SettingsProtocol(httpserver::Context& ctx);
  void Protocols(httpserver::Context& ctx);
  void PreferredProtocol(httpserver::Context& ctx);
  // The settings of localapi/settingrows.h, each shown and set by its own
  // effect; the rows' routes reach them (service/settings.h).
  void KillSwitchShow(httpserver::Context& ctx);
  void KillSwitchChoose(httpserver::Context& ctx, const localapi::SettingChoice& choice);
  void KillSwitchLanShow(httpserver::Context& ctx);
  void KillSwitchLanChoose(httpserver::Context& ctx, const localapi::SettingChoice& choice);
  // GET /settings/killswitch/sshsession: the caller's SSH login from the
  // LAN that the service would keep open while the LAN is blocked.
  void KillSwitchSshSession(httpserver::Context& ctx);
  void LockdownShow(httpserver::Context& ctx);
  void LockdownChoose(httpserver::Context& ctx, const localapi::SettingChoice& choice);
  void AutoConnectShow(httpserver::Context& ctx);
  void AutoConnectChoose(httpserver::Context& ctx, const localapi::SettingChoice& choice);
  void NameServersShow(httpserver::Context& ctx);
  void NameServersSet(httpserver::Context& ctx);
  void NameServersClear(httpserver::Context& ctx);
  // GET /servers/latency[/PROTOCOL]: the round trip of every location by
  // the transport of PROTOCOL (else the stored one), what is stale
  // measured now; GET /servers/latency/kept: the last measures only.
  void ServersLatency(httpserver::Context& ctx);
  void ServersLatencyKept(httpserver::Context& ctx);
  // GET /connect/watch: GET /connect's answer, then again at every change.
  void ConnectWatch(httpserver::Context& ctx);

  // Where ConnectWatch opens its streams; set before the routes serve.
  void SetStateWatch(StateWatch& watch) { watch_ = &watch; }
  // Where the pause is kept; set before the routes serve.
  void SetPause(Pause& pause) { pause_ = &pause; }
  // Where the latency routes measure; set before the routes serve.
  void SetLatency(LatencyAnswers& answers) { latency_ = &answers; }
  // Where the caller's SSH login is found and admitted; set before the
  // routes serve. Unset: none is.
  void SetCallerSessions(CallerSessions& sessions) { callerSessions_ = &sessions; }

  // Split tunnelling (service/split.cpp): GET /split, PUT and DELETE
  // /split/programs/:pid and /split/subnets/:address/:length.
  void SplitList(httpserver::Context& ctx);
  void SplitProgramAdd(httpserver::Context& ctx);
  void SplitProgramRemove(httpserver::Context& ctx);
  void SplitSubnetAdd(httpserver::Context& ctx);
  void SplitSubnetRemove(httpserver::Context& ctx);
  // Who keeps the exclusions, and the protection whose wanted tunnel a
  // subnet must leave alone; set before the routes serve.
  void SetSplit(split::Splitter& splitter, const Protection& protection) {
    splitter_ = &splitter;
    protection_ = &protection;
  }

  // GET /report: the problem report (service/report.cpp).
  void Report(httpserver::Context& ctx);
  // What the report runs its tools with, where it finds the kept target
  // and how it learns the token it must leave out; set before the routes
  // serve. Unset: the report's tool parts say they could not be read.
  struct ReportTools {
    process::Runner* runner = nullptr;
    std::string targetPath;
    localapi::HostnameSource hostname;
  };
  void SetReportTools(ReportTools tools) { reportTools_ = std::move(tools); }

 private:
  // The record when a user is logged in; otherwise answers 401 and gives
  // null.
  std::shared_ptr<const State> loggedIn(httpserver::Context& ctx) const;
  // Answers 502 "Account service answer unreadable" and gives true when
  // the account API answered 200 with a body that is not an account
  // settings object; the record then stays as it is. A settings object
  // with fields the reading rules left out is used: the first such
  // problem goes to the request's log line.
  static bool answerUnreadable(httpserver::Context& ctx, const accountapi::FetchResult& fetched);
  std::string osVersion() const;
  // The user's connect to the stored selection: its outcome, and the
  // error when the target could not be saved.
  Outcome connectStored(Error& notSaved);
  // Ends a pause, when one holds; a file that cannot go is only logged.
  void endPause(httpserver::Context& ctx);
  // Adds or removes the subnet the path names, saves the list, answers.
  void changeSubnet(httpserver::Context& ctx, bool add);
  // Admits the caller's SSH login from the LAN before rules that block it
  // are written; its peer's address when the LAN is then blocked (the
  // answer says so), else empty.
  std::string admitCaller(httpserver::Context& ctx, bool lanBlockedAfter);

  Store& store_;
  Connection& connection_;
  supervisor::Supervisor& supervisor_;
  SupervisedConnection& supervised_;
  const StatusBuilder& status_;
  AccountCalls& accountCalls_;
  const networkmanager::Release& release_;
  StateWatch* watch_ = nullptr;
  LatencyAnswers* latency_ = nullptr;
  Pause* pause_ = nullptr;
  ReportTools reportTools_;
  split::Splitter* splitter_ = nullptr;
  const Protection* protection_ = nullptr;
  CallerSessions* callerSessions_ = nullptr;
};

}  // namespace quellor::service
