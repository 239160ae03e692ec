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

#include "settingsapi/fetch.h"

namespace quellor::service {

class AccountCalls {
 public:
  explicit AccountCalls(const settingsapi::AccountApi& api) : api_(api) {}

  // AccountApi::Fetch with the product values of the service.
  settingsapi::FetchResult Fetch(const std::string& username, const std::string& password,
                                 const std::string& osVersion);

 private:
  struct Call {
    std::string password;
    std::shared_future<settingsapi::FetchResult> result;
  };

  const settingsapi::AccountApi& api_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Call>> calls_;  // by user name; guarded by mutex_
};

}  // namespace quellor::service
