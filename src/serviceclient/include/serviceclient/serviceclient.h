// The client's only way to the service: one function per service operation,
// each making exactly one plain-HTTP request to the local API and turning the
// answer into plain values. Nothing is printed, retried or kept between calls.
//
// Three ways of reporting an action's outcome:
//   action  - 200: (answer text, read error); else ("<code>: <text>", read error)
//   login   - 200 and readable: (text, none); else ("<code>: <text>", read error)
//   connect - 200: (text, read error); else ("<code>: <text>",
//             "Received status <code> from Quellor management service. <text>")
// A request that cannot be sent gives ("", that error) in all three.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "jsonform/jsonform.h"
#include "localapi/authtoken.h"
#include "settingsapi/settings.h"

namespace quellor::serviceclient {

// Where the service listens; production uses the defaults.
struct ServiceAddress {
  std::string host = "127.0.0.1";
  int port = 3747;
  bool useSSL = false;
};

// The status object most service answers carry.
struct QuellorServiceApiResponse {
  std::string Status;
  std::string Error;
  std::string StdOut;
  std::string StdErr;

  static constexpr auto jsonFields() {
    using S = QuellorServiceApiResponse;
    using jsonform::Field;
    return std::make_tuple(Field("status", &S::Status), Field("error", &S::Error),
                           Field("stdout", &S::StdOut), Field("stderr", &S::StdErr));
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

// The outcome of an action: a text to show and an error.
struct ActionResult {
  std::string text;
  quellor::Error err;
};

struct ServerNames {
  std::vector<std::string> names;      // location names, ordered by name
  std::vector<std::string> hostnames;  // hostnames[i] belongs to names[i]
  quellor::Error err;
};

class ServiceClient {
 public:
  explicit ServiceClient(ServiceAddress address = {},
                         localapi::HostnameSource hostname = localapi::SystemHostname);

  // "http://host:port" followed by `path`.
  std::string BuildServiceUri(const std::string& path) const;

  // None when a user is logged in; "Unauthorized" for 401, else "General error".
  quellor::Error ServiceAuthState() const;
  ActionResult ServiceLogin(const std::string& username, const std::string& password) const;
  ActionResult ServiceLogout() const;
  ActionResult ServiceRefresh() const;
  Result<settingsapi::Settings> ServiceSettingsUser() const;
  Result<settingsapi::QuellorServer> ServiceSettingsServer() const;
  Result<std::string> ServiceSettingsProtocol() const;
  Result<std::vector<std::string>> ServiceProtocols() const;
  ServerNames ServiceServersList() const;
  // Each of the two values becomes one percent-encoded path segment.
  ActionResult ServiceServerInstall(const std::string& serverName,
                                    const std::string& protocol) const;
  ActionResult ServiceServerConnect() const;
  ActionResult ServiceServerDisconnect() const;

 private:
  struct Sent {
    HttpAnswer answer;
    quellor::Error sendErr;  // the request did not get through
  };
  Sent send(const char* method, const std::string& path, bool jsonContentType,
            const std::string* body = nullptr) const;

  ServiceAddress address_;
  localapi::HostnameSource hostname_;
};

// Percent-encodes one path segment: every byte but letters, digits and
// "-", "_", "~" (a lone "." or ".." is encoded too).
std::string EscapePathSegment(const std::string& segment);

}  // namespace quellor::serviceclient
