// The state watch as a source of the event loop: each watcher gets the
// state when it comes and again at every change, built once on the loop's
// thread, never the same line twice, and nothing once it went away.
#include "service/statewatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace quellor::service {
namespace {

using namespace std::chrono_literals;

// The lines one watcher was sent.
class Received {
 public:
  httpserver::Stream::Send Sink() {
    return [this](std::string line) {
      MutexLock lock(mu_);
      lines_.push_back(std::move(line));
      changed_.SignalAll();
    };
  }
  // Waits until `count` lines came in all (or 5 s passed); gives them all.
  std::vector<std::string> Wait(std::size_t count) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (lines_.size() < count && changed_.WaitUntil(mu_, deadline)) {
    }
    return lines_;
  }

 private:
  Mutex mu_;
  CondVar changed_;
  std::vector<std::string> lines_;
};

TEST(StateWatchTest, EachWatcherGetsTheStateThenEveryChangeBuiltOnTheLoop) {
  eventloop::EventLoop loop;
  loop.Start();
  std::atomic<int> state{1};
  std::atomic<int> builds{0};
  std::atomic<bool> offLoop{false};
  StateWatch watch(loop, [&] {
    ++builds;
    if (!loop.OnLoopThread()) offLoop = true;
    return "state " + std::to_string(state.load()) + "\n";
  });

  Received first, second;
  const std::shared_ptr<httpserver::Stream> a = watch.Open();
  a->Start(first.Sink());
  EXPECT_EQ(first.Wait(1), std::vector<std::string>{"state 1\n"});

  // A change the watchers already have is not sent again.
  watch.Changed();
  const std::shared_ptr<httpserver::Stream> b = watch.Open();
  b->Start(second.Sink());
  EXPECT_EQ(second.Wait(1), std::vector<std::string>{"state 1\n"});

  state = 2;
  watch.Changed();
  EXPECT_EQ(first.Wait(2), (std::vector<std::string>{"state 1\n", "state 2\n"}));
  EXPECT_EQ(second.Wait(2), (std::vector<std::string>{"state 1\n", "state 2\n"}));

  // A watcher that went away is sent nothing more; the other still is.
  a->Stop();
  state = 3;
  watch.Changed();
  EXPECT_EQ(second.Wait(3), (std::vector<std::string>{"state 1\n", "state 2\n", "state 3\n"}));
  EXPECT_EQ(first.Wait(2).size(), 2u);
  EXPECT_FALSE(offLoop) << "the state was built off the loop's thread";
  EXPECT_LE(builds.load(), 5);
}

}  // namespace
}  // namespace quellor::service
