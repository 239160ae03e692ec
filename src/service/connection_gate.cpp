#include "service/connection_gate.h"

#include <future>

namespace quellor::service {

struct ConnectionGate::Flight {
  explicit Flight(std::string k) : key(std::move(k)) {}
  const std::string key;
  std::promise<Outcome> promise;
  std::shared_future<Outcome> outcome = promise.get_future().share();
};

bool ConnectionGate::Connect(const ConnectStep& step) {
  std::uint64_t seen;
  std::shared_ptr<Flight> before;
  {
    MutexLock lock(mutex_);
    seen = cancels_;
    before = flight_;
  }
  // A disconnect asked for before this connect goes first, whatever order
  // the turn would be handed out in.
  if (before) before->outcome.wait();

  std::lock_guard<std::mutex> turn(turn_);
  auto token = std::make_shared<process::CancelToken>();
  {
    MutexLock lock(mutex_);
    if (cancels_ != seen) return false;
    connecting_ = token;
  }
  struct Done {
    ConnectionGate& gate;
    ~Done() {
      MutexLock lock(gate.mutex_);
      gate.connecting_.reset();
    }
  } done{*this};
  step(*token);
  return true;
}

Outcome ConnectionGate::Disconnect(const std::string& key, const DisconnectStep& step) {
  std::shared_ptr<Flight> flight;
  bool leads = false;
  {
    MutexLock lock(mutex_);
    cancelConnectsLocked();
    if (!flight_ || flight_->key != key) {
      flight_ = std::make_shared<Flight>(key);
      leads = true;
    }
    flight = flight_;
  }
  if (!leads) return flight->outcome.get();

  auto finish = [&] {
    MutexLock lock(mutex_);
    // A disconnect with another key may have replaced this flight.
    if (flight_ == flight) flight_.reset();
  };
  Outcome outcome;
  try {
    std::lock_guard<std::mutex> turn(turn_);
    outcome = step();
  } catch (...) {
    finish();
    flight->promise.set_exception(std::current_exception());
    throw;
  }
  // Unlisted before the result is published, so a later disconnect runs anew.
  finish();
  flight->promise.set_value(outcome);
  return outcome;
}

void ConnectionGate::CancelConnects() {
  MutexLock lock(mutex_);
  cancelConnectsLocked();
}

void ConnectionGate::cancelConnectsLocked() {
  ++cancels_;
  if (connecting_) connecting_->Cancel();
}

void ConnectionGate::Exclusive(const std::function<void()>& step) {
  std::lock_guard<std::mutex> turn(turn_);
  step();
}

}  // namespace quellor::service
