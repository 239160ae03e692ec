// The connection gate on its own: a connect whose turn comes after a
// disconnect was asked for does not run, the one under way sees its token
// canceled, and disconnects of one key that come together share one run.
#include "service/connection_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace quellor::service {
namespace {

using namespace std::chrono_literals;

// Lets another thread reach the gate and wait there; the gate says
// nothing of who waits, and a later arrival would only make these tests
// fail, never pass wrongly.
void letItQueue() { std::this_thread::sleep_for(100ms); }

TEST(ConnectionGateTest, ADisconnectCancelsTheConnectUnderWayAndTheOnesWaiting) {
  ConnectionGate gate;
  std::promise<void> running;
  std::atomic<bool> sawCancel{false}, waitingRan{false}, disconnected{false};
  std::thread first([&] {
    EXPECT_TRUE(gate.Connect([&](const process::CancelToken& cancel) {
      running.set_value();
      while (!cancel.Canceled()) std::this_thread::sleep_for(1ms);
      sawCancel = true;
      EXPECT_FALSE(disconnected) << "the disconnect waits for its turn";
    }));
  });
  running.get_future().wait();
  std::future<bool> waiting =
      std::async(std::launch::async, [&] { return gate.Connect([&](const auto&) { waitingRan = true; }); });
  letItQueue();
  const Outcome outcome = gate.Disconnect("nmcli", [&] {
    disconnected = true;
    return Outcome{};
  });
  first.join();
  EXPECT_TRUE(outcome.done());
  EXPECT_TRUE(sawCancel);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(waitingRan);
  // A connect asked for after the disconnect runs.
  EXPECT_TRUE(gate.Connect([](const auto&) {}));
}

TEST(ConnectionGateTest, DisconnectsOfOneKeyThatComeTogetherShareOneRun) {
  ConnectionGate gate;
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    gate.Exclusive([&] {
      holding.set_value();
      released.wait();
    });
  });
  holding.get_future().wait();
  std::atomic<int> runs{0};
  auto disconnect = [&](const char* key) {
    return std::async(std::launch::async, [&gate, &runs, key] {
      return gate.Disconnect(key, [&runs] {
        ++runs;
        return Outcome{Outcome::Stop::kNothingUp, {}, {}};
      });
    });
  };
  auto a = disconnect("nmcli");
  letItQueue();
  auto b = disconnect("nmcli");
  letItQueue();  // b meets a waiting before the other key comes
  auto other = disconnect("relay 203.0.113.7");
  letItQueue();
  release.set_value();
  holder.join();
  EXPECT_EQ(a.get().stop, Outcome::Stop::kNothingUp);
  EXPECT_EQ(b.get().stop, Outcome::Stop::kNothingUp);
  EXPECT_EQ(other.get().stop, Outcome::Stop::kNothingUp);
  EXPECT_EQ(runs, 2) << "one run for the two of one key, one for the other key";
}

}  // namespace
}  // namespace quellor::service
