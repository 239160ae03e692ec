// The service's account API calls, at most one per user at a time: a call
// for a user whose call with the same password is under way joins it and
// shares its result; a call with another password waits for that one to
// end and then makes its own. A dead account API thus holds one handler
// per user, not one per request, and never asks twice in parallel for the
// same account.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "accountapi/accountapi.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace quellor::service {

// The account API is asked with these product values.
inline constexpr const char* kProduct = "Quellor";
inline constexpr const char* kProductVersion = QUELLOR_VERSION;
inline constexpr const char* kPlatform = "linux";

class AccountCalls {
 public:
  explicit AccountCalls(const accountapi::AccountApi& api) : api_(api) {}

  // AccountApi::Fetch with the product values of the service.
  accountapi::FetchResult Fetch(const std::string& username, const std::string& password,
                                 const std::string& osVersion);

 private:
  struct Call {
    std::string password;
    std::shared_future<accountapi::FetchResult> result;
  };

  const accountapi::AccountApi& api_;
  Mutex mutex_;
  std::map<std::string, std::shared_ptr<const Call>> calls_ GUARDED_BY(mutex_);  // by user name
};

}  // namespace quellor::service
