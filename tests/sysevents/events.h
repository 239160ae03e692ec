// A sink for the tests of system events: keeps what the sources tell, from
// any thread, and waits for it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "supervisor/machine.h"
#include "sysevents/sink.h"

namespace quellor::sysevents {

// An event as the tests compare it: its kind and what it carries.
inline std::string Describe(const supervisor::Event& event) {
  namespace e = supervisor::event;
  if (const auto* d = std::get_if<e::Dropped>(&event)) return "dropped: " + d->reason + " [" + d->instance + "]";
  if (std::holds_alternative<e::Stalled>(event)) return "stalled";
  if (std::holds_alternative<e::TrafficSeen>(event)) return "traffic";
  if (std::holds_alternative<e::NetworkChanged>(event)) return "network changed";
  if (std::holds_alternative<e::NetworkGone>(event)) return "network gone";
  if (std::holds_alternative<e::NetworkBack>(event)) return "network back";
  if (std::holds_alternative<e::Sleep>(event)) return "sleep";
  if (std::holds_alternative<e::Resume>(event)) return "resume";
  return "other";
}

class Events {
 public:
  Sink sink() {
    return [this](const supervisor::Event& event) {
      MutexLock lock(mu_);
      told_.push_back(Describe(event));
      changed_.SignalAll();
    };
  }
  // Waits until `count` events were told in all (or 10 s passed) and gives
  // those told so far, forgetting them.
  std::vector<std::string> Take(std::size_t count) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (told_.size() < count && changed_.WaitUntil(mu_, deadline)) {
    }
    std::vector<std::string> taken;
    taken.swap(told_);
    return taken;
  }

 private:
  Mutex mu_;
  CondVar changed_;
  std::vector<std::string> told_;
};

}  // namespace quellor::sysevents
