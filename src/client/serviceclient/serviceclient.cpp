#include "serviceclient/serviceclient.h"

#include <string_view>
#include <utility>

#include "localapi/access.h"
#include "localapi/login.h"
#include "localapi/servernames.h"
#include "peeraccess/listener.h"
#include "serviceclient/http.h"

namespace quellor::serviceclient {
namespace {

using quellor::Error;

std::string withCode(long status, const std::string& text) {
  return std::to_string(status) + ": " + text;
}

// Why the service refused, said once: the tool's reason in its own words,
// else the status text followed by the error text. A failed look-up's
// error text says all its status would ("Server not found in cached
// settings: ..."). The command that shows it says first what could not be
// done.
std::string refusalText(const ParsedResponse& p) {
  const QuellorServiceApiResponse& r = p.response;
  if (!r.Reason.empty()) return r.Reason;
  if (!r.Error.empty() && r.Code == localapi::kCodeServerLookupFailed) return r.Error;
  std::string text = r.Status;
  if (text.empty()) text = "quellorservice refused the request (status " + std::to_string(p.status) + ")";
  if (!r.Error.empty()) text += ": " + r.Error;
  return text;
}

// The action pattern: a refusal is told in the text, not as an error.
ActionResult actionResult(const ParsedResponse& p) {
  if (p.status == 200) return {p.response.Status, p.err, p.status, {}, p.response.Code, p.response.SshSession};
  return {withCode(p.status, p.response.Status), p.err, p.status, refusalText(p), p.response.Code};
}

// A query answer that does not decode: the decoder's own words mean
// nothing to a user.
Error unreadable(const Error& decodeErr) {
  if (decodeErr.ok()) return decodeErr;
  return Error::Internal("quellorservice sent an answer quellor cannot read");
}

}  // namespace

ParsedResponse ParseResonse(const HttpAnswer& answer) {
  ParsedResponse out;
  out.status = answer.status;
  if (!answer.readErr.ok()) {
    out.response.Status = "Failed to read repsonse body";
    out.err = answer.readErr;
    return out;
  }
  // An empty or non-JSON body simply leaves the fields empty.
  (void)jsonform::Read(answer.body, out.response);
  return out;
}

namespace {

std::string where(const ServiceAddress& address) { return address.host + ":" + std::to_string(address.port); }

}  // namespace

Result<uid_t> KernelListenerOwner(const ServiceAddress& address) {
  return peeraccess::ListenerOwner(
      peeraccess::NumericAddress(address.host, static_cast<std::uint16_t>(address.port)));
}

ServiceClient::ServiceClient(ServiceAddress address, localapi::HostnameSource hostname,
                             ListenerOwnerLookup listenerOwner)
    : address_(std::move(address)), hostname_(std::move(hostname)), listenerOwner_(std::move(listenerOwner)) {}

Error ServiceClient::checkListener() const {
  const Result<uid_t> owner = listenerOwner_(address_);
  if (!owner.err.ok()) {
    return Error::NoAnswer("could not tell which program listens on " + where(address_) + " (" +
                           owner.err.message() + "); not sending it anything");
  }
  if (owner.value != 0) return Error::NoAnswer(DistrustedListener(address_, owner.value));
  return {};
}

ServiceClient ServiceClient::WithTimeLimit(std::chrono::milliseconds limit) const {
  ServiceClient limited = *this;
  limited.timeLimit_ = limit;
  return limited;
}

ServiceClient::Sent ServiceClient::send(const char* method, const std::string& path, bool jsonContentType,
                                        const std::string* body, std::function<void(std::string_view)> onBody) const {
  Sent sent;
  http::Request request{method, path, {}, std::nullopt, std::move(onBody)};
  if (const auto token = localapi::AuthToken(hostname_); token.err.ok()) {
    request.headers.emplace_back("Authorization", "Token " + token.value);
  }
  if (jsonContentType) request.headers.emplace_back("Content-Type", "application/json");
  // PUT and POST carry a (possibly empty) body with its length.
  if (body != nullptr) {
    request.body = *body;
  } else if (request.method != "GET" && request.method != "DELETE") {
    request.body.emplace();
  }

  http::Limits limits;
  limits.whole = timeLimit_;
  request.beforeSending = [this] { return checkListener(); };
  http::Exchange got = http::Send(address_.host, address_.port, request, limits);
  if (got.distrusted) {
    if (distrusted_) distrusted_(got.err);
    sent.sendErr = got.err;
    return sent;
  }
  if (got.status == 0) {
    // No status line came back: the request did not get through.
    sent.sendErr = Error::NoAnswer(Unreachable(address_, got.refused ? "" : got.err.message()));
    return sent;
  }
  if (got.status == 403) {
    if (permissionDenied_) permissionDenied_();
    sent.sendErr = Error::Rejected(PermissionDenied());
    return sent;
  }
  sent.answer = {got.status, std::move(got.body), std::move(got.err)};
  return sent;
}

ActionResult ServiceClient::action(const char* method, const std::string& path) const {
  const Sent s = send(method, path, false);
  if (!s.sendErr.ok()) return {"", s.sendErr, 0, {}};
  return actionResult(ParseResonse(s.answer));
}

template <typename T>
Result<T> ServiceClient::query(const char* path, Refusal refusal) const {
  const Sent s = send("GET", path, false);
  if (!s.sendErr.ok()) return {{}, s.sendErr};
  // Whatever went wrong, the chosen server's refusal reads the same.
  if (refusal == Refusal::kUnauthorized && s.answer.status != 200) {
    return {{}, Error::Rejected("Unauthorized")};
  }
  if (!s.answer.readErr.ok()) return {{}, s.answer.readErr};
  if (s.answer.status != 200) {
    const ParsedResponse p = ParseResonse(s.answer);
    return {{}, Error::Rejected(refusal == Refusal::kWithCode ? withCode(p.status, refusalText(p))
                                                              : refusalText(p))};
  }
  Result<T> r;
  r.err = unreadable(jsonform::Read(s.answer.body, r.value));
  return r;
}

Error ServiceClient::ServiceAuthState() const {
  const Sent s = send("GET", "/auth", true);
  if (!s.sendErr.ok()) return s.sendErr;
  if (!s.answer.readErr.ok()) return s.answer.readErr;
  if (s.answer.status == 200) return {};
  if (s.answer.status == 401) return Error::Unauthorized("Unauthorized");
  return Error::Rejected("General error");
}

ActionResult ServiceClient::ServiceLogin(const std::string& username,
                                         const std::string& password) const {
  // The encoder cannot fail: invalid UTF-8 is written as U+FFFD.
  const std::string body = jsonform::Write(localapi::ServiceLoginJson{username, password});
  const Sent s = send("POST", "/auth", true, &body);
  if (!s.sendErr.ok()) return {"", s.sendErr, 0, {}};
  const ParsedResponse p = ParseResonse(s.answer);
  if (p.err.ok() && p.status == 200) return {p.response.Status, {}, p.status, {}, p.response.Code};
  return {withCode(p.status, p.response.Status), p.err, p.status,
          p.status == 200 ? p.response.Status : refusalText(p), p.response.Code};
}

ActionResult ServiceClient::ServiceLogout() const { return action("DELETE", "/auth"); }

ActionResult ServiceClient::ServiceRefresh() const { return action("GET", "/settings/refresh"); }

Result<accountsettings::Settings> ServiceClient::ServiceSettingsUser() const {
  return query<accountsettings::Settings>("/settings");
}

Result<accountsettings::QuellorServer> ServiceClient::ServiceSettingsServer() const {
  return query<accountsettings::QuellorServer>("/settings/server", Refusal::kUnauthorized);
}

Result<std::string> ServiceClient::ServiceSettingsProtocol() const {
  const auto list = query<accountsettings::List<std::string>>("/settings/protocol");
  if (!list.value || list.value->empty()) return {"", list.err};
  return {list.value->front(), list.err};
}

Result<std::vector<std::string>> ServiceClient::ServiceProtocols() const {
  auto list = query<accountsettings::List<std::string>>("/settings/protocols");
  return {std::move(list.value).value_or(std::vector<std::string>{}), list.err};
}

Result<std::vector<localapi::LatencyJson>> ServiceClient::ServiceLatency(const std::string& protocol) const {
  const std::string path = protocol.empty() ? "/servers/latency" : "/servers/latency/" + EscapePathSegment(protocol);
  return query<std::vector<localapi::LatencyJson>>(path.c_str());
}

Result<std::vector<localapi::LatencyJson>> ServiceClient::ServiceLatencyKept() const {
  return query<std::vector<localapi::LatencyJson>>("/servers/latency/kept");
}

Result<std::vector<accountsettings::LocationName>> ServiceClient::ServiceServersList() const {
  // Two members of each location are shown; the others are not read.
  auto list = query<accountsettings::List<accountsettings::LocationName>>("/settings/servers");
  Result<std::vector<accountsettings::LocationName>> out{
      std::move(list.value).value_or(std::vector<accountsettings::LocationName>{}), list.err};
  if (out.err.ok()) accountsettings::SortByName(out.value);
  return out;
}

Result<std::vector<accountsettings::LocationName>> ServiceClient::ServiceServerNames() const {
  // Ordered by the service already.
  Result<localapi::ServerNamesJson> got = query<localapi::ServerNamesJson>("/servers/names");
  Result<std::vector<accountsettings::LocationName>> out{{}, got.err};
  if (!got.err.ok()) return out;
  if (got.value.names.size() != got.value.hostnames.size()) {
    out.err = unreadable(Error::InvalidInput("names and host names differ in number"));
    return out;
  }
  out.value.resize(got.value.names.size());
  for (std::size_t i = 0; i < out.value.size(); ++i) {
    out.value[i].Name = std::move(got.value.names[i]);
    out.value[i].Hostname = std::move(got.value.hostnames[i]);
  }
  return out;
}

Result<std::string> ServiceClient::ServiceReport() const {
  Sent s = send("GET", "/report", false);
  if (!s.sendErr.ok()) return {"", s.sendErr};
  if (!s.answer.readErr.ok()) return {"", s.answer.readErr};
  if (s.answer.status != 200) return {"", Error::Rejected(withCode(s.answer.status, refusalText(ParseResonse(s.answer))))};
  return {std::move(s.answer.body), {}};
}

ActionResult ServiceClient::ServiceServerInstall(const std::string& serverName,
                                                 const std::string& protocol) const {
  const std::string path =
      "/servers/" + EscapePathSegment(serverName) + "/" + EscapePathSegment(protocol);
  return action("PUT", path);
}

ActionResult ServiceClient::ServiceServerConnect() const {
  const Sent s = send("PUT", "/connect", false);
  if (!s.sendErr.ok()) return {"", s.sendErr, 0, {}};
  const ParsedResponse p = ParseResonse(s.answer);
  if (p.status == 200) return {p.response.Status, p.err, p.status, {}, p.response.Code, p.response.SshSession};
  return {withCode(p.status, p.response.Status),
          Error::Rejected("Received status " + std::to_string(p.status) +
                     " from Quellor management service. " + p.response.Status),
          p.status, refusalText(p), p.response.Code};
}

ActionResult ServiceClient::ServiceServerDisconnect() const {
  return action("DELETE", "/connect");
}

ActionResult ServiceClient::ServicePause(std::int64_t seconds) const {
  return action("PUT", "/connect/pause/" + std::to_string(seconds));
}

ActionResult ServiceClient::ServiceResume() const { return action("DELETE", "/connect/pause"); }

Result<localapi::ConnectionJson> ServiceClient::ServiceConnectionState() const {
  Result<localapi::ConnectionJson> r = query<localapi::ConnectionJson>("/connect");
  if (r.err.ok() && r.value.State.empty()) r.err = unreadable(Error::Internal("no state"));
  return r;
}

std::string Unreachable(const ServiceAddress& address, const std::string& why) {
  if (why.empty()) return "quellorservice is not running (no answer on " + where(address) + ")";
  return "quellorservice did not answer on " + where(address) + " (" + why + ")";
}

std::string DistrustedListener(const ServiceAddress& address, uid_t owner) {
  return "the program listening on " + where(address) + " is not quellorservice (it belongs to uid " +
         std::to_string(owner) + "); not sending it anything";
}

Result<localapi::KillSwitchJson> ServiceClient::ServiceKillSwitch() const {
  return query<localapi::KillSwitchJson>(localapi::SettingPath(localapi::kKillSwitch).c_str(), Refusal::kWithCode);
}

ActionResult ServiceClient::ServiceChooseSetting(const localapi::Setting& setting,
                                                 const localapi::SettingChoice& choice) const {
  return action("PUT", localapi::SettingPath(setting, choice));
}

Result<localapi::KillSwitchLanJson> ServiceClient::ServiceKillSwitchLan() const {
  return query<localapi::KillSwitchLanJson>(localapi::SettingPath(localapi::kLanAccess).c_str(), Refusal::kWithCode);
}

Result<localapi::LockdownJson> ServiceClient::ServiceLockdown() const {
  return query<localapi::LockdownJson>(localapi::SettingPath(localapi::kLockdown).c_str(), Refusal::kWithCode);
}

Result<localapi::SshSessionJson> ServiceClient::ServiceSshSession() const {
  return query<localapi::SshSessionJson>("/settings/killswitch/sshsession", Refusal::kWithCode);
}

Result<localapi::NameServersJson> ServiceClient::ServiceNameServers() const {
  return query<localapi::NameServersJson>("/settings/dns", Refusal::kWithCode);
}

ActionResult ServiceClient::ServiceSetNameServers(const std::vector<std::string>& servers) const {
  std::string list;
  for (const std::string& server : servers) list += (list.empty() ? "" : ",") + server;
  return action("PUT", "/settings/dns/" + list);
}

ActionResult ServiceClient::ServiceClearNameServers() const { return action("DELETE", "/settings/dns"); }

Error ServiceClient::ServiceWatchConnection(const std::function<void(const localapi::ConnectionJson&)>& each) const {
  std::string partial;
  Error unreadableLine;
  const auto feed = [&](std::string_view piece) {
    partial.append(piece);
    std::size_t start = 0;
    for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
      localapi::ConnectionJson state;
      if (Error err = jsonform::Read(std::string_view(partial).substr(start, end - start), state);
          !err.ok() || state.State.empty()) {
        if (unreadableLine.ok()) unreadableLine = unreadable(err.ok() ? Error::Internal("no state") : err);
        continue;
      }
      each(state);
    }
    partial.erase(0, start);
  };
  const Sent s = send("GET", "/connect/watch", false, nullptr, feed);
  if (!s.sendErr.ok()) return s.sendErr;
  if (s.answer.status != 200) {
    const ParsedResponse p = ParseResonse(s.answer);
    return Error::Rejected(refusalText(p));
  }
  // An answer with a length came whole.
  feed(s.answer.body);
  if (!unreadableLine.ok()) return unreadableLine;
  return Error::NoAnswer("quellorservice ended the watch: " +
                         (s.answer.readErr.ok() ? std::string("the connection closed") : s.answer.readErr.message()));
}

Result<localapi::AutoConnectJson> ServiceClient::ServiceAutoConnect() const {
  return query<localapi::AutoConnectJson>(localapi::SettingPath(localapi::kAutoConnect).c_str(), Refusal::kWithCode);
}

Result<localapi::SplitJson> ServiceClient::ServiceSplit() const {
  return query<localapi::SplitJson>("/split", Refusal::kServiceWords);
}

ActionResult ServiceClient::ServiceSplitProgram(bool out, long long pid) const {
  return action(out ? "PUT" : "DELETE", "/split/programs/" + std::to_string(pid));
}

ActionResult ServiceClient::ServiceSplitSubnet(bool out, const std::string& address, const std::string& length) const {
  return action(out ? "PUT" : "DELETE",
                "/split/subnets/" + EscapePathSegment(address) + "/" + EscapePathSegment(length));
}

std::string PermissionDenied() {
  const std::string group = localapi::kAccessGroup;
  return "quellor: permission denied: only root and members of the group " + group +
         " may use quellorservice (add yourself with: sudo usermod -aG " + group + " $USER, then log in again)";
}

std::string EscapePathSegment(const std::string& segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool dotsOnly = segment == "." || segment == "..";
  std::string out;
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '~' || (c == '.' && !dotsOnly);
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace quellor::serviceclient
