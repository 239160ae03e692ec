#include "serviceclient/serviceclient.h"

#include <curl/curl.h>

#include <memory>
#include <utility>

#include "localapi/login.h"

namespace quellor::serviceclient {
namespace {

using quellor::Error;

constexpr long kConnectTimeoutSeconds = 5;  // the answer itself may take long (a VPN connect)

// libcurl wants one global initialisation per process before any handle.
void curlGlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

size_t appendBody(char* data, size_t size, size_t count, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string withCode(long status, const std::string& text) {
  return std::to_string(status) + ": " + text;
}

// The action pattern: a refusal is told in the text, not as an error.
ActionResult actionResult(const ParsedResponse& p) {
  if (p.status == 200) return {p.response.Status, p.err};
  return {withCode(p.status, p.response.Status), p.err};
}

}  // namespace

ParsedResponse ParseResonse(const HttpAnswer& answer) {
  ParsedResponse out;
  out.status = answer.status;
  if (!answer.readErr.ok()) {
    // The failure goes into Status as well as err, because callers build their shown text from
    // Status. A broken 500 thus reads "500: " followed by this text, and the partial body is not
    // parsed.
    out.response.Status = "Failed to read repsonse body";
    out.err = answer.readErr;
    return out;
  }
  // An empty or non-JSON body simply leaves the fields empty.
  (void)jsonform::Read(answer.body, out.response);
  return out;
}

ServiceClient::ServiceClient(ServiceAddress address, localapi::HostnameSource hostname)
    : address_(std::move(address)), hostname_(std::move(hostname)) {}

std::string ServiceClient::BuildServiceUri(const std::string& path) const {
  return std::string(address_.useSSL ? "https://" : "http://") + address_.host + ":" +
         std::to_string(address_.port) + path;
}

ServiceClient::Sent ServiceClient::send(const char* method, const std::string& path,
                                        bool jsonContentType, const std::string* body) const {
  curlGlobalInit();
  Sent sent;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    sent.sendErr = Error::Internal("could not create an HTTP request");
    return sent;
  }
  CURL* c = curl.get();
  const std::string url = BuildServiceUri(path);

  // Only our own headers: drop the library's Accept and Expect, and the
  // form content type it would add to a request with a body.
  curl_slist* raw = nullptr;
  auto add = [&raw](const std::string& h) { raw = curl_slist_append(raw, h.c_str()); };
  add("Accept:");
  add("Expect:");
  add(jsonContentType ? "Content-Type: application/json" : "Content-Type:");
  if (const auto token = localapi::AuthToken(hostname_); token.err.ok()) {
    add("Authorization: Token " + token.value);
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // the service is local: never through a proxy
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  const std::string method_str(method);
  if (method_str == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // PUT, POST and DELETE carry a (possibly empty) body with its length.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    if (body != nullptr || method_str != "DELETE") {
      static const std::string kEmpty;
      const std::string& b = body ? *body : kEmpty;
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(b.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, b.c_str());
    }
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sent.answer.body);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string why = curl_easy_strerror(rc);
    if (status == 0) {
      // No status line came back: the request did not get through.
      sent.answer.body.clear();
      sent.sendErr = Error::Unreachable(std::string(method) + " " + url + ": " + why);
    } else {
      sent.answer.status = status;
      sent.answer.readErr = Error::Unreachable(why);
    }
    return sent;
  }
  sent.answer.status = status;
  return sent;
}

Error ServiceClient::ServiceAuthState() const {
  const Sent s = send("GET", "/auth", true);
  if (!s.sendErr.ok()) return s.sendErr;
  if (!s.answer.readErr.ok()) return s.answer.readErr;
  if (s.answer.status == 200) return {};
  if (s.answer.status == 401) return Error::Rejected("Unauthorized");
  return Error::Rejected("General error");
}

ActionResult ServiceClient::ServiceLogin(const std::string& username,
                                         const std::string& password) const {
  // The encoder cannot fail: invalid UTF-8 is written as U+FFFD.
  const std::string body = jsonform::Write(localapi::ServiceLoginJson{username, password});
  const Sent s = send("POST", "/auth", true, &body);
  if (!s.sendErr.ok()) return {"", s.sendErr};
  const ParsedResponse p = ParseResonse(s.answer);
  if (p.err.ok() && p.status == 200) return {p.response.Status, {}};
  return {withCode(p.status, p.response.Status), p.err};
}

ActionResult ServiceClient::ServiceLogout() const {
  const Sent s = send("DELETE", "/auth", false);
  if (!s.sendErr.ok()) return {"", s.sendErr};
  return actionResult(ParseResonse(s.answer));
}

ActionResult ServiceClient::ServiceRefresh() const {
  const Sent s = send("GET", "/settings/refresh", false);
  if (!s.sendErr.ok()) return {"", s.sendErr};
  return actionResult(ParseResonse(s.answer));
}

Result<settingsapi::Settings> ServiceClient::ServiceSettingsUser() const {
  const Sent s = send("GET", "/settings", false);
  if (!s.sendErr.ok()) return {{}, s.sendErr};
  if (!s.answer.readErr.ok()) return {{}, s.answer.readErr};
  Result<settingsapi::Settings> r;
  r.err = jsonform::Read(s.answer.body, r.value);
  return r;
}

Result<settingsapi::QuellorServer> ServiceClient::ServiceSettingsServer() const {
  const Sent s = send("GET", "/settings/server", false);
  if (!s.sendErr.ok()) return {{}, s.sendErr};
  if (s.answer.status != 200) return {{}, Error::Rejected("Unauthorized")};
  if (!s.answer.readErr.ok()) return {{}, s.answer.readErr};
  Result<settingsapi::QuellorServer> r;
  r.err = jsonform::Read(s.answer.body, r.value);
  return r;
}

Result<std::string> ServiceClient::ServiceSettingsProtocol() const {
  const Sent s = send("GET", "/settings/protocol", false);
  if (!s.sendErr.ok()) return {"", s.sendErr};
  if (!s.answer.readErr.ok()) return {"", s.answer.readErr};
  settingsapi::List<std::string> list;
  const Error err = jsonform::Read(s.answer.body, list);
  if (!list || list->empty()) return {"", err};
  return {list->front(), err};
}

Result<std::vector<std::string>> ServiceClient::ServiceProtocols() const {
  const Sent s = send("GET", "/settings/protocols", false);
  if (!s.sendErr.ok()) return {{}, s.sendErr};
  if (!s.answer.readErr.ok()) return {{}, s.answer.readErr};
  settingsapi::List<std::string> list;
  const Error err = jsonform::Read(s.answer.body, list);
  return {list.value_or(std::vector<std::string>{}), err};
}

ServerNames ServiceClient::ServiceServersList() const {
  ServerNames out;
  const Sent s = send("GET", "/settings/servers", false);
  if (!s.sendErr.ok()) {
    out.err = s.sendErr;
    return out;
  }
  if (!s.answer.readErr.ok()) {
    out.err = s.answer.readErr;
    return out;
  }
  settingsapi::List<settingsapi::QuellorServer> list;
  out.err = jsonform::Read(s.answer.body, list);
  if (!list) return out;
  if (out.err.ok()) settingsapi::SortByName(*list);
  for (const auto& server : *list) {
    out.names.push_back(server.Name);
    out.hostnames.push_back(server.Hostname);
  }
  return out;
}

ActionResult ServiceClient::ServiceServerInstall(const std::string& serverName,
                                                 const std::string& protocol) const {
  const std::string path =
      "/servers/" + EscapePathSegment(serverName) + "/" + EscapePathSegment(protocol);
  const Sent s = send("PUT", path, false);
  if (!s.sendErr.ok()) return {"", s.sendErr};
  return actionResult(ParseResonse(s.answer));
}

ActionResult ServiceClient::ServiceServerConnect() const {
  const Sent s = send("PUT", "/connect", false);
  if (!s.sendErr.ok()) return {"", s.sendErr};
  const ParsedResponse p = ParseResonse(s.answer);
  if (p.status == 200) return {p.response.Status, p.err};
  return {withCode(p.status, p.response.Status),
          Error::Rejected("Received status " + std::to_string(p.status) +
                     " from Quellor management service. " + p.response.Status)};
}

ActionResult ServiceClient::ServiceServerDisconnect() const {
  const Sent s = send("DELETE", "/connect", false);
  if (!s.sendErr.ok()) return {"", s.sendErr};
  return actionResult(ParseResonse(s.answer));
}

std::string EscapePathSegment(const std::string& segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // As whole segments "." and ".." would be read as path steps, so they become "%2E" and "%2E%2E";
  // the dots in "a.b" stay.
  const bool dotsOnly = segment == "." || segment == "..";
  std::string out;
  for (const char ch : segment) {
    // Where char is signed, a byte such as 0xC3 would be negative and index before kHex; as
    // unsigned it gives digits 12 and 3, hence "%C3". Multi-byte UTF-8 characters are encoded byte
    // by byte.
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
