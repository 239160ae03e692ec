// The client of the account API: one HTTPS GET of "/settings" carrying the
// user's credentials and a description of the product and platform, and
// the account settings decoded from the answer.
//
// AccountApi is the seam: it writes the log lines, trims and checks the
// values and decodes the answer; a transport does the exchange itself.
// HttpsAccountApi (accountapi/inprocess.h) makes it in this process;
// HelperAccountApi (accountapi/helper.h) has the helper program make it, so
// that the service itself loads no TLS stack.
#pragma once

#include <string>

#include "accountapi/exchange.h"
#include "common/error.h"
#include "common/log_sink.h"
#include "accountsettings/settings.h"

namespace quellor::accountapi {

// err set: no usable answer (unreachable, TLS failure, time-out, a body
// that cannot be read or is too large, a credential that cannot be sent);
// then settings is empty and status is 400.
// Otherwise status is the answer's, whatever it is, and settings is what
// its body decoded to. decodeErr tells how that went: an invalid input
// when the body holds no account settings at all (it is not JSON, or its
// value is not an object), settings then empty; a partly invalid input
// (the first problem) when it is an object with fields that the JSON
// form's rules do not fill, every other field read.
struct FetchResult {
  accountsettings::Settings settings;
  long status = 0;
  Error err;
  Error decodeErr;
};

class AccountApi {
 public:
  virtual ~AccountApi() = default;
  AccountApi(const AccountApi&) = delete;
  AccountApi& operator=(const AccountApi&) = delete;

  // Writes "Fetching settings for <username>" and, on failure, the error
  // line (without a line break) to the log. The user name and
  // password are sent trimmed of white space; a value holding CR, LF or
  // NUL is never sent. Safe from several threads at once.
  FetchResult Fetch(const std::string& username, const std::string& password,
                    const std::string& product, const std::string& productVersion,
                    const std::string& platform, const std::string& platformDetails) const;

  // The mark the exchange's sockets carry from now on; set before the
  // first Fetch.
  void MarkSockets(std::uint32_t mark) { endpoint_.socketMark = mark; }
  // The URL the exchange asks.
  const std::string& Url() const { return endpoint_.url; }

 protected:
  // baseUrl: e.g. "https://api.quellor.example"; "/settings" is appended.
  // log: where Fetch writes its lines.
  AccountApi(std::string baseUrl, LogSink& log, std::string caFile, FetchLimits limits);

  const Endpoint& endpoint() const { return endpoint_; }

 private:
  // One GET of endpoint().url with `headers` (already checked).
  virtual Result<Answer> exchange(const Headers& headers) const = 0;

  LogSink& log_;
  Endpoint endpoint_;
};

}  // namespace quellor::accountapi
