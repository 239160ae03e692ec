#include "service/accountcalls.h"

#include <exception>

#include "service/service.h"

namespace quellor::service {

settingsapi::FetchResult AccountCalls::Fetch(const std::string& username, const std::string& password,
                                             const std::string& osVersion) {
  while (true) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto running = calls_.find(username);
    if (running != calls_.end()) {
      std::shared_ptr<const Call> call = running->second;
      lock.unlock();
      if (call->password == password) return call->result.get();
      call->result.wait();
      continue;
    }
    std::promise<settingsapi::FetchResult> promise;
    calls_[username] = std::make_shared<const Call>(Call{password, promise.get_future().share()});
    lock.unlock();

    settingsapi::FetchResult result;
    std::exception_ptr fault;
    try {
      result = api_.Fetch(username, password, kProduct, kProductVersion, kPlatform, osVersion);
    } catch (...) {
      fault = std::current_exception();
    }
    lock.lock();
    calls_.erase(username);
    lock.unlock();
    if (fault) {
      promise.set_exception(fault);
      std::rethrow_exception(fault);
    }
    promise.set_value(result);
    return result;
  }
}

}  // namespace quellor::service
