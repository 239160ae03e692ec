// The actions of quellor's commands: account (login, logout, refresh),
// connection (connect, disconnect, status), server and protocol selection
// (show, list, set), and the kill switch (show, on, off, LAN access). Each prints its
// own messages and returns the error that decides the exit status. Three
// ways end the process from inside: a failed automatic login before connect
// and the server and protocol commands (status 1), a caller the service
// refuses (status 1, after one line that says who may use it), and a
// hang-up, interrupt, quit or termination signal at the hidden password
// prompt (status 255).
//
// What they depend on is replaceable: the service client, the input
// descriptor, the output stream, the clock, how the process ends and where
// a person at a terminal is told what quellor waits for; Deps{} holds the
// production values. The command tree (cli/tree.h) binds each command to
// its handler, and the words bash completes to the listers of candidates.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "commandtree/commandtree.h"
#include "commandtree/invocation.h"
#include "common/error.h"
#include "hostnet/prefix.h"
#include "serviceclient/serviceclient.h"

namespace quellor::commands {

struct Deps {
  serviceclient::ServiceClient client;
  int inFd = 0;
  std::ostream* out = nullptr;       // null: standard output
  std::function<void(int)> exit;     // empty: flush and end the process
  std::function<std::time_t()> now;  // empty: the system clock
  // While connect, disconnect, login, logout and refresh wait on the
  // service, a line here tells what for, when this is a terminal
  // (commands/progress.h).
  int progressFd = 2;
  // SSH_CONNECTION of the session quellor runs in; empty: none.
  std::string sshConnection = environment("SSH_CONNECTION");

  static std::string environment(const char* name);
};

// The warning `killswitch on` and `connect` print first when the session
// comes over SSH from an address of the host's LAN (`lan`) and the kill
// switch, on or about to be, blocks the LAN; empty when there is no reason.
std::string SshCutWarning(const std::string& sshConnection, const std::vector<hostnet::Prefix>& lan);

// The one-line account of a connection state that `quellor status` prints,
// e.g. "Connected to Amsterdam (nl-ams.vpn.quellor.example) over openvpn160
// since 14:02:11, tunnel address 10.8.0.6"; times in local time, with the
// date when it is not the day of `now`.
std::string DescribeConnection(const localapi::ConnectionJson& state, std::time_t now);

// The line after it while the connection is on its way back: the attempt,
// why the last one failed and when the next comes, e.g. "Attempt 3, last
// failure: no answer from the server, next attempt at 14:02:15". Empty
// when there is nothing to tell.
std::string DescribeAttempts(const localapi::ConnectionJson& state, std::time_t now);

// The line after those: the kill switch setting and whether its rules block
// traffic outside the VPN right now, e.g. "Kill switch: on, blocking
// traffic outside the VPN".
std::string DescribeKillSwitch(const localapi::ConnectionJson& state);

// The line after those when the VPN is connected but gave no name server
// (names will not resolve); empty otherwise.
std::string DescribeDns(const localapi::ConnectionJson& state);

class Handlers {
 public:
  explicit Handlers(Deps deps);
  // The client's refusal hook points at this object.
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  Error procLogin(commandtree::Invocation& ctx);
  Error procLogout(commandtree::Invocation& ctx);
  Error procRefresh(commandtree::Invocation& ctx);
  Error procConnect(commandtree::Invocation& ctx);
  Error procDisconnect(commandtree::Invocation& ctx);
  Error procStatus(commandtree::Invocation& ctx);

  Error procShowServer(commandtree::Invocation& ctx);
  Error procListServers(commandtree::Invocation& ctx);
  Error procSetServer(commandtree::Invocation& ctx);
  Error procShowProtocol(commandtree::Invocation& ctx);
  Error procListProtocols(commandtree::Invocation& ctx);
  Error procSetProtocol(commandtree::Invocation& ctx);

  Error procShowKillSwitch(commandtree::Invocation& ctx);
  Error procKillSwitchOn(commandtree::Invocation& ctx);
  Error procKillSwitchOff(commandtree::Invocation& ctx);
  Error procShowKillSwitchLan(commandtree::Invocation& ctx);
  Error procKillSwitchLanAllow(commandtree::Invocation& ctx);
  Error procKillSwitchLanBlock(commandtree::Invocation& ctx);

  // quellor report [--stdout] (commands/report.cpp).
  Error procReport(commandtree::Invocation& ctx);

  Error procShowAutoConnect(commandtree::Invocation& ctx);
  Error procAutoConnectOn(commandtree::Invocation& ctx);
  Error procAutoConnectOff(commandtree::Invocation& ctx);

  // Candidates for completion (commands/completion.cpp), asked of the
  // service in one request that must be answered within a fraction of a
  // second: the account's server names (described by their host names)
  // and host names (described by their names), and the protocols it
  // offers. None when the service does not answer in time or refuses.
  std::vector<commandtree::Candidate> serverCandidates();
  std::vector<commandtree::Candidate> protocolCandidates();

 private:
  // The client for completion: a short time limit, and quiet on a refusal.
  serviceclient::ServiceClient completionClient() const;
  // A login, logout or refresh: what it is called in its result line
  // ("WHAT result: TEXT", "WHAT failed! TEXT"), what could not be done
  // when the service gives no answer, and what the progress line says.
  struct AccountAction {
    const char* name;
    const char* failure;
    std::string waiting;
  };
  Error accountAction(const AccountAction& action, const std::function<serviceclient::ActionResult()>& request);
  struct Credentials {
    std::string username;
    std::string password;
  };
  struct ServerInfo {
    std::string name;
    std::string hostname;
  };
  struct Target {
    std::string server;
    std::string protocol;
    bool protocolGiven = false;  // by an argument, the option or its variable
  };

  void checkAuthState(commandtree::Invocation& ctx);
  Result<Credentials> getUserInfoInteractive(std::string username, std::string password);
  Result<std::string> interact(const std::string& prompt, bool hidden);
  Result<Target> getServerInfo(commandtree::Invocation& ctx);
  Result<ServerInfo> getServer();
  Result<ServerInfo> getDefaultServer();
  Result<std::string> getProtocol();
  Result<std::string> getDefaultProtocol();

  // Prints the numbered list of servers and returns it.
  Result<std::vector<settingsapi::LocationName>> listNumberedServers();
  Result<std::string> getServerByNumber();
  // Fills `near` with the names that come close when nothing matches.
  Result<std::string> getServerByString(const std::string& text, std::vector<std::string>& near);
  Error updateServer(const std::string& serverName);
  Result<std::vector<std::string>> listNumberedProtocols();
  Result<std::string> getProtocolByNumber();
  Result<std::string> getProtocolByString(const std::string& text, std::vector<std::string>& near);
  Error updateProtocol(const std::string& protocol);
  Error setKillSwitch(bool on);
  Error setKillSwitchLan(bool allow);
  // Prints SshCutWarning's line when this session would be cut: `turningOn`
  // for `killswitch on`, else (connect) only when the switch is on.
  void warnOfSshCut(bool turningOn);
  Error setAutoConnect(bool on);
  // status --watch: the state, then every change, until the service goes
  // away (an error) or a signal ends the process with status 0.
  Error watchStatus(bool json);
  Result<std::int64_t> getSelectionByNumber();
  // Asks for a number and returns the index of the entry it names among
  // `count` listed ones (1 is the first).
  Result<std::size_t> pickListed(std::size_t count);

  // Prints the failure line, and on a second line the names that come
  // close when there are any.
  Error fail(const char* prefix, const Error& err, const std::vector<std::string>& near = {});
  // Prints the one line of a failure: "Error: ", what could not be done
  // (unless the reason says it) and why. A service that cannot be reached
  // is told on its own: "Error: quellorservice is not running (...)".
  Error failed(std::string_view what, const Error& err);
  // The same for an action, with the service's reason when it refused.
  Error failed(std::string_view what, const serviceclient::ActionResult& r);
  // A setting's change: `line` when the service made it, else the failure.
  Error settingChanged(const serviceclient::ActionResult& r, std::string_view what, const std::string& line);
  // Connect's own look-ups: the protocol given must be one the account
  // offers (in any case), and a server the service does not know gets the
  // names that come close.
  Error checkProtocolOffered(const std::string& protocol);
  Error noServerNamed(const std::string& name);
  // The error of a store call: its own, or the service's refusal.
  static Error installError(const serviceclient::ActionResult& r);
  // After a server or protocol set: the line that says a connection up
  // stays on its server until the next connect.
  void tellKeptUp(const std::string& chosen);
  void exit(int status);

  Deps deps_;
  std::ostream& out_;
};

}  // namespace quellor::commands
