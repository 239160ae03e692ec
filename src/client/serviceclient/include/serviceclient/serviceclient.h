// The client's only way to the service: one function per service operation,
// each making exactly one plain-HTTP request to the local API and turning the
// answer into plain values. Nothing is printed, retried or kept between calls.
//
// Three ways of reporting an action's outcome:
//   action  - 200: (answer text, read error); else ("<code>: <text>", read error)
//   login   - 200 and readable: (text, none); else ("<code>: <text>", read error)
//   connect - 200: (text, read error); else ("<code>: <text>",
//             "Received status <code> from Quellor management service. <text>")
// A request that gets no answer at all gives ("", that error) in all three:
// an error of kind NoAnswer whose message names the service and its address
// (see Unreachable). An answer cut short is an error of kind Unreachable.
// A request the service refuses because of who asks (403) gives the error
// PermissionDenied(), after the hook set with OnPermissionDenied has run.
//
// Nothing is sent to a program that is not the service: before each
// request the kernel is asked who owns the socket listening on the
// service's address, and anything but root is refused with an error of
// kind NoAnswer (DistrustedListener), after the hook set with
// OnDistrustedListener has run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "jsonform/jsonform.h"
#include "localapi/answer.h"
#include "localapi/connection.h"
#include "localapi/authtoken.h"
#include "localapi/autoconnect.h"
#include "localapi/killswitch.h"
#include "localapi/split.h"
#include "localapi/latency.h"
#include "localapi/nameservers.h"
#include "localapi/settingrows.h"
#include "accountsettings/settings.h"

namespace quellor::serviceclient {

// Where the service listens; production uses the defaults.
struct ServiceAddress {
  std::string host = "127.0.0.1";
  int port = 3747;
};

// The uid owning the socket that listens on an address (ListenerOwner of
// peeraccess/listener.h in production).
using ListenerOwnerLookup = std::function<Result<uid_t>(const ServiceAddress&)>;
Result<uid_t> KernelListenerOwner(const ServiceAddress& address);

// The status object most service answers carry.
struct QuellorServiceApiResponse {
  std::string Code;  // set on the answers the client tells apart (localapi/answer.h)
  std::string Status;
  std::string Error;
  std::string StdOut;
  std::string StdErr;
  // Why a tool failed, in its own words (NetworkManager's message).
  std::string Reason;
  // The caller's SSH login kept open (localapi/killswitch.h).
  std::string SshSession;

  static constexpr auto jsonFields() {
    using S = QuellorServiceApiResponse;
    using jsonform::Field;
    return std::make_tuple(Field(localapi::kCodeMember, &S::Code), Field("status", &S::Status),
                           Field("error", &S::Error),
                           Field("stdout", &S::StdOut), Field("stderr", &S::StdErr),
                           Field("reason", &S::Reason), Field(localapi::kSshSessionMember, &S::SshSession));
  }
};

// One answer as it came off the wire. `readErr` is set when the status line
// arrived but the body could not be read whole.
struct HttpAnswer {
  long status = 0;
  std::string body;
  quellor::Error readErr;
};

struct ParsedResponse {
  QuellorServiceApiResponse response;
  long status = 0;
  quellor::Error err;
};

// Reads a status object from an answer; a body that is empty or not JSON
// leaves every field empty and is not an error.
ParsedResponse ParseResonse(const HttpAnswer& answer);

// The outcome of an action: a text to show and an error, the answer's
// status code (0 when no answer came) and, for a refusal, the service's
// reason: why a tool failed in the tool's words, else its status text and
// the error text it gave (only the error text of a failed look-up).
struct ActionResult {
  std::string text;
  quellor::Error err;
  long status = 0;
  std::string refusal;
  std::string code{};  // the answer's code (localapi/answer.h); empty for most
  // The peer of the caller's SSH login the service keeps open; empty for most.
  std::string sshSession{};

  bool answered() const { return status != 0; }
  bool refused() const { return status != 0 && status != 200; }
  // The service found no location by the name or host name it was given.
  bool serverNotFound() const { return code == localapi::kCodeServerLookupFailed; }
  // A disconnect found nothing up.
  bool notConnected() const { return code == localapi::kCodeNotConnected; }
};

class ServiceClient {
 public:
  explicit ServiceClient(ServiceAddress address = {},
                         localapi::HostnameSource hostname = localapi::SystemHostname,
                         ListenerOwnerLookup listenerOwner = KernelListenerOwner);

  // The same client, whose every request must be answered whole within
  // `limit` (else it fails as one that got no answer).
  ServiceClient WithTimeLimit(std::chrono::milliseconds limit) const;

  // Runs `hook` when the service refuses the caller itself (403: neither
  // root nor in the group), before the request's function returns: no
  // later request could go better, so a program may end there.
  void OnPermissionDenied(std::function<void()> hook) { permissionDenied_ = std::move(hook); }
  // Runs `hook` with the error when the listener on the service's address
  // is not root's, before the request's function returns.
  void OnDistrustedListener(std::function<void(const quellor::Error&)> hook) { distrusted_ = std::move(hook); }

  // None when a user is logged in; the unauthorized error "Unauthorized" for
  // 401, else the refusal "General error".
  quellor::Error ServiceAuthState() const;
  ActionResult ServiceLogin(const std::string& username, const std::string& password) const;
  ActionResult ServiceLogout() const;
  ActionResult ServiceRefresh() const;
  Result<accountsettings::Settings> ServiceSettingsUser() const;
  Result<accountsettings::QuellorServer> ServiceSettingsServer() const;
  Result<std::string> ServiceSettingsProtocol() const;
  Result<std::vector<std::string>> ServiceProtocols() const;
  // The locations' names, ordered by name.
  Result<std::vector<accountsettings::LocationName>> ServiceServersList() const;
  // GET /servers/latency[/PROTOCOL]: every location's round trip, what is
  // stale measured by the service now (by PROTOCOL's transport; empty: the
  // stored protocol's). `kept`: the last measures, nothing measured.
  Result<std::vector<localapi::LatencyJson>> ServiceLatency(const std::string& protocol) const;
  Result<std::vector<localapi::LatencyJson>> ServiceLatencyKept() const;
  // The same from GET /servers/names, which sends only the names and host
  // names (localapi/servernames.h): what completion and suggestions ask for.
  Result<std::vector<accountsettings::LocationName>> ServiceServerNames() const;
  // GET /report: the problem report's text. A refusal is an error with the
  // service's status text.
  Result<std::string> ServiceReport() const;
  // Each of the two values becomes one percent-encoded path segment.
  ActionResult ServiceServerInstall(const std::string& serverName,
                                    const std::string& protocol) const;
  ActionResult ServiceServerConnect() const;
  ActionResult ServiceServerDisconnect() const;
  // Takes the connection down for `seconds`, then back by itself; the
  // resume brings it back now.
  ActionResult ServicePause(std::int64_t seconds) const;
  ActionResult ServiceResume() const;
  // GET /connect: the live state of the connection. A refusal is an error
  // with the service's status text.
  Result<localapi::ConnectionJson> ServiceConnectionState() const;
  // The kill switch setting and whether its rules are in force; an answer
  // other than 200 is the error "<code>: " followed by the refusal text.
  Result<localapi::KillSwitchJson> ServiceKillSwitch() const;
  // Sets one of the on/off or enum settings (localapi/settingrows.h) to one
  // of its choices. 200: (text, none); else ("<code>: <text>", the same
  // with the service's error text after ": ").
  ActionResult ServiceChooseSetting(const localapi::Setting& setting, const localapi::SettingChoice& choice) const;
  // LAN access while the kill switch blocks, as ServiceKillSwitch answers.
  Result<localapi::KillSwitchLanJson> ServiceKillSwitchLan() const;
  // Lockdown, as ServiceKillSwitch answers; needs no account.
  Result<localapi::LockdownJson> ServiceLockdown() const;
  // The caller's SSH login from the LAN the service would keep open.
  Result<localapi::SshSessionJson> ServiceSshSession() const;
  // The user's name servers: as GET /settings/dns answers; set to
  // `servers` (canonical addresses), or cleared (back to the VPN's).
  // None needs an account.
  Result<localapi::NameServersJson> ServiceNameServers() const;
  ActionResult ServiceSetNameServers(const std::vector<std::string>& servers) const;
  ActionResult ServiceClearNameServers() const;
  // GET /connect/watch: `each` gets the connection's state as it is, then
  // again at every change, until the service ends the answer or goes
  // away, which the error tells (a no-answer error). A refusal is an error
  // with the service's status text.
  Error ServiceWatchConnection(const std::function<void(const localapi::ConnectionJson&)>& each) const;
  // The auto-connect setting, read as the kill switch's.
  Result<localapi::AutoConnectJson> ServiceAutoConnect() const;
  // GET /split: what is outside the tunnel. A refusal is an error with the
  // service's status text.
  Result<localapi::SplitJson> ServiceSplit() const;
  // PUT (`out`) or DELETE /split/programs/PID.
  ActionResult ServiceSplitProgram(bool out, long long pid) const;
  // PUT (`out`) or DELETE /split/subnets/ADDRESS/LENGTH, each one
  // percent-encoded path segment.
  ActionResult ServiceSplitSubnet(bool out, const std::string& address, const std::string& length) const;

 private:
  struct Sent {
    HttpAnswer answer;
    quellor::Error sendErr;  // the request did not get through
  };
  // `onBody`: see http::Request::onBody.
  Sent send(const char* method, const std::string& path, bool jsonContentType,
            const std::string* body = nullptr,
            std::function<void(std::string_view)> onBody = {}) const;

  // `method` `path` without a body, read by the action pattern.
  ActionResult action(const char* method, const std::string& path) const;

  // How a query's refusal reads: the service's words; the same after the
  // status code (what `quellor killswitch` shows); or "Unauthorized"
  // whatever the status.
  enum class Refusal { kServiceWords, kWithCode, kUnauthorized };
  // GET `path` and decode a 200 answer into T; a decoding fault keeps what
  // was read with the error "quellorservice sent an answer quellor cannot read".
  template <typename T>
  Result<T> query(const char* path, Refusal refusal = Refusal::kServiceWords) const;

  // None when root owns the listener on the service's address.
  quellor::Error checkListener() const;

  ServiceAddress address_;
  localapi::HostnameSource hostname_;
  ListenerOwnerLookup listenerOwner_;
  std::optional<std::chrono::milliseconds> timeLimit_;
  std::function<void()> permissionDenied_;
  std::function<void(const quellor::Error&)> distrusted_;
};

// What a caller the service refuses is told: one line that says who may
// use the service and how to join the group.
std::string PermissionDenied();

// The message of a request that got no answer: the service is not
// running (connection refused) or did not answer at `address`.
std::string Unreachable(const ServiceAddress& address, const std::string& why);

// The message of a listener that is not the service's: "the program
// listening on 127.0.0.1:3747 is not quellorservice (it belongs to uid
// 1000); not sending it anything".
std::string DistrustedListener(const ServiceAddress& address, uid_t owner);

// Percent-encodes one path segment: every byte but letters, digits and
// "-", "_", "~" (a lone "." or ".." is encoded too).
std::string EscapePathSegment(const std::string& segment);

}  // namespace quellor::serviceclient
