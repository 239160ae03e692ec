// The service's side of the helper program that makes the account API
// exchange (accountapi/exchange.h tells how the two talk).
#pragma once

#include <string>
#include <string_view>

#include "accountapi/accountapi.h"
#include "process/runner.h"

namespace quellor::accountapi {

class HelperAccountApi final : public AccountApi {
 public:
  // helperPath: where the helper program is; the runner starts it.
  HelperAccountApi(std::string helperPath, process::Runner& runner, std::string baseUrl, LogSink& log,
                   std::string caFile = {}, FetchLimits limits = {});

 private:
  Result<Answer> exchange(const Headers& headers) const override;

  std::string helperPath_;
  process::Runner& runner_;
};

// The helper's path for the running program: the folder `relativeDir`
// taken from the program's own folder. Empty when the program's own path
// cannot be read.
std::string HelperPath(std::string_view relativeDir);

}  // namespace quellor::accountapi
