/*
 * The first caller for a user enters a shared future in the map and makes the call outside the
 * lock; others find that entry and wait on it.
 */
#include "service/accountcalls.h"

#include <exception>

namespace quellor::service {

accountapi::FetchResult AccountCalls::Fetch(const std::string& username, const std::string& password,
                                             const std::string& osVersion) {
  while (true) {
    std::shared_ptr<const Call> running;
    std::promise<accountapi::FetchResult> promise;
    {
      MutexLock lock(mutex_);
      if (auto found = calls_.find(username); found != calls_.end()) {
        running = found->second;
      } else {
        calls_[username] = std::make_shared<const Call>(Call{password, promise.get_future().share()});
      }
    }
    if (running) {
      // For a joined call that failed, get() rethrows its exception here too.
      if (running->password == password) return running->result.get();
      running->result.wait();
      continue;
    }

    accountapi::FetchResult result;
    std::exception_ptr fault;
    try {
      result = api_.Fetch(username, password, kProduct, kProductVersion, kPlatform, osVersion);
    } catch (...) {
      fault = std::current_exception();
    }
    {
      MutexLock lock(mutex_);
      // Erased before the promise is fulfilled: a waiter with another password, once woken, must
      // not find the finished call again.
      calls_.erase(username);
    }
    if (fault) {
      promise.set_exception(fault);
      std::rethrow_exception(fault);
    }
    promise.set_value(result);
    return result;
  }
}

}  // namespace quellor::service
