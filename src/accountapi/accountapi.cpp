/*
 * Turns a user's credentials and client details into request headers, has exchange() carry them,
 * and decodes the answer's body into settings. Derived classes such as HelperAccountApi supply
 * exchange(), so checking, logging and decoding stay the same whatever the transport. A failure
 * before any answer is reported in err, a body that does not decode in decodeErr.
 */
#include "accountapi/accountapi.h"

#include <utility>

#include "common/text.h"
#include "jsonform/jsonform.h"

namespace quellor::accountapi {
namespace {

FetchResult failure(LogSink& log, Error err) {
  log.Write("Error occured during settings Fetch(): " + text::Loggable(err.message()));
  FetchResult r;
  // This status is set locally, so 400 alone does not show that the server answered; err does.
  r.status = 400;
  r.err = std::move(err);
  return r;
}

}  // namespace

AccountApi::AccountApi(std::string baseUrl, LogSink& log, std::string caFile, FetchLimits limits)
    : log_(log) {
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
  endpoint_ = Endpoint{std::move(baseUrl) + "/settings", std::move(caFile), limits};
}

FetchResult AccountApi::Fetch(const std::string& username, const std::string& password,
                              const std::string& product, const std::string& productVersion,
                              const std::string& platform, const std::string& platformDetails) const {
  log_.Write("Fetching settings for " + text::Loggable(username) + "\n");

  const Headers headers = {
      {"username", std::string(text::TrimSpace(username))},
      {"password", std::string(text::TrimSpace(password))},
      {"X-TK-PRODUCT", product},
      {"X-TK-PRODUCT-VERSION", productVersion},
      {"X-TK-PLATFORM", platform},
      {"X-TK-PLATFORM-VERSION", platformDetails},
      {"X-TK-Agent", ""},
  };
  // Checked before exchange(), so a refused value reaches no transport.
  if (Error err = CheckHeaders(headers); !err.ok()) return failure(log_, std::move(err));

  Result<Answer> answer = exchange(headers);
  if (!answer.err.ok()) return failure(log_, std::move(answer.err));

  FetchResult r;
  r.status = answer.value.status;
  // A body that decodes only in part, or not at all, is used as far as it
  // goes; the callers judge the answer by its status and decodeErr.
  r.decodeErr = jsonform::Read(answer.value.body, r.settings);
  return r;
}

}  // namespace quellor::accountapi
