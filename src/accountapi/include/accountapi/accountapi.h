// The client of the account API: one HTTPS GET of "/settings" carrying the
// user's credentials and a description of the product and platform, and
// the account settings decoded from the answer.
//
// Every call makes its own HTTP client: proxies come from the usual
// environment variables, certificates are checked against the system's
// trusted authorities (or, for tests, one CA file), redirects are followed
// (to HTTPS only). Connecting and the whole exchange have time limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/error.h"
#include "common/log_sink.h"
#include "settingsapi/settings.h"

namespace quellor::accountapi {

// err set: no usable answer (unreachable, TLS failure, time-out, a body
// that cannot be read or is too large, a credential that cannot be sent);
// then settings is empty and status is 400.
// Otherwise status is the answer's, whatever it is, and settings is what
// its body decoded to (a body that is not JSON decodes to nothing);
// decodeErr is set when the body is not an account settings object (not a
// JSON object, or a member of the wrong kind).
struct FetchResult {
  settingsapi::Settings settings;
  long status = 0;
  Error err;
  Error decodeErr;
};

struct FetchLimits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds total{60'000};  // the whole exchange, redirects included
};

// An answer body larger than this is a read failure.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;

class AccountApi {
 public:
  // baseUrl: e.g. "https://api.quellor.example"; "/settings" is appended.
  // log: where Fetch writes its lines.
  // caFile: tests only; when set, it is the only trusted authority.
  AccountApi(std::string baseUrl, LogSink& log, std::string caFile = {}, FetchLimits limits = {});

  // Writes "Fetching settings for <username>" and, on failure, the error
  // line (without a line break) to the log. The user name and
  // password are sent trimmed of white space; a value holding CR, LF or
  // NUL is never sent.
  FetchResult Fetch(const std::string& username, const std::string& password,
                    const std::string& product, const std::string& productVersion,
                    const std::string& platform, const std::string& platformDetails) const;

 private:
  LogSink& log_;
  std::string url_;
  std::string caFile_;
  FetchLimits limits_;
};

}  // namespace quellor::accountapi
