// The account API exchange made in the calling process, with libcurl: for
// tests, and for programs that may load a TLS stack.
#pragma once

#include <string>
#include <utility>

#include "accountapi/accountapi.h"
#include "accountapi/https.h"

namespace quellor::accountapi {

class HttpsAccountApi final : public AccountApi {
 public:
  HttpsAccountApi(std::string baseUrl, LogSink& log, std::string caFile = {}, FetchLimits limits = {})
      : AccountApi(std::move(baseUrl), log, std::move(caFile), limits) {}

 private:
  Result<Answer> exchange(const Headers& headers) const override { return HttpsGet(endpoint(), headers); }
};

}  // namespace quellor::accountapi
