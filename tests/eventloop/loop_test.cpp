// The event loop's waiting (descriptors, deadlines, posted calls), its
// sources coming and going from other threads while it runs, and the
// descriptor source.
#include "eventloop/loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace quellor::eventloop {
namespace {

using namespace std::chrono_literals;

// What the sources told, from the loop's thread, waited for by the test.
class Told {
 public:
  void Add(const std::string& what) {
    MutexLock lock(mu_);
    told_.push_back(what);
    changed_.SignalAll();
  }
  // Waits until `count` were told in all (or 5 s passed) and gives those
  // told so far, forgetting them.
  std::vector<std::string> Take(std::size_t count) {
    MutexLock lock(mu_);
    const auto deadline = Clock::now() + 5s;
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

// A pipe's read end, with a deadline that may be set.
class PipeSource final : public Source {
 public:
  explicit PipeSource(Told& told) : told_(told) { EXPECT_EQ(::pipe(fds_), 0); }
  ~PipeSource() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int Fd() override { return fds_[0]; }
  short Events() override { return POLLIN; }
  std::optional<TimePoint> Deadline() override { return deadline_; }
  void Dispatch(short ready, TimePoint now) override {
    onLoop = std::this_thread::get_id();
    if (ready & POLLIN) {
      char c;
      (void)!::read(fds_[0], &c, 1);
      told_.Add(std::string("read ") + c);
    } else if (deadline_ && now >= *deadline_) {
      deadline_.reset();
      told_.Add("deadline");
    }
  }
  void Write(char c) { ASSERT_EQ(::write(fds_[1], &c, 1), 1); }
  std::optional<TimePoint> deadline_;
  std::atomic<std::thread::id> onLoop;

 private:
  Told& told_;
  int fds_[2];
};

TEST(EventLoopTest, DispatchesReadyDescriptorsDeadlinesAndPostedCallsOnItsThread) {
  Told told;
  PipeSource source(told);
  source.deadline_ = Clock::now() + 30ms;
  EventLoop loop;
  loop.Add(&source);
  loop.Start();
  EXPECT_EQ(told.Take(1), std::vector<std::string>{"deadline"});

  source.Write('a');
  EXPECT_EQ(told.Take(1), std::vector<std::string>{"read a"});
  EXPECT_NE(source.onLoop.load(), std::this_thread::get_id());

  // A posted call runs on the loop's thread and may change the sources.
  std::atomic<bool> removedOnLoop{false};
  loop.Post([&] {
    loop.Remove(&source);
    removedOnLoop = loop.OnLoopThread() && std::this_thread::get_id() == source.onLoop.load();
  });
  loop.Post([&] { told.Add("posted"); });
  EXPECT_EQ(told.Take(1), std::vector<std::string>{"posted"});
  EXPECT_TRUE(removedOnLoop);
  source.Write('b');
  loop.Stop();
  EXPECT_TRUE(told.Take(0).empty());
  EXPECT_FALSE(loop.OnLoopThread());
}

TEST(EventLoopTest, SourcesComeAndGoFromOtherThreadsWhileItRuns) {
  Told told;
  EventLoop loop;
  loop.Start();
  PipeSource first(told), second(told);
  // Added while it waits with nothing to wait on: heard from its next turn.
  loop.Add(&first);
  first.Write('1');
  EXPECT_EQ(told.Take(1), std::vector<std::string>{"read 1"});

  // A deadline moved by another thread counts once the loop is woken.
  loop.Post([&] { second.deadline_ = Clock::now() + 1h; });
  loop.Add(&second);
  std::promise<void> moved;
  loop.Post([&] {
    second.deadline_ = Clock::now() + 20ms;
    moved.set_value();
  });
  moved.get_future().wait();
  loop.Wake();
  EXPECT_EQ(told.Take(1), std::vector<std::string>{"deadline"});

  // Once Remove returns the source is never called again, even when it is
  // ready at that moment.
  first.Write('2');
  loop.Remove(&first);
  told.Take(0);
  first.Write('3');
  second.Write('4');
  EXPECT_EQ(told.Take(1), std::vector<std::string>{"read 4"});
  loop.Stop();
  // Stopped: removal and addition are direct.
  loop.Remove(&second);
  loop.Add(&first);
}

TEST(EventLoopTest, CallRunsAfterWhatWasPostedAndReturnsOnceItRan) {
  EventLoop loop;
  std::vector<std::string> order;  // the loop's thread's, then the test's once Call returned
  loop.Call([&] { order.push_back("direct, not started"); });
  loop.Start();
  loop.Post([&] {
    std::this_thread::sleep_for(20ms);
    order.push_back("posted");
  });
  std::thread::id ranOn;
  loop.Call([&] {
    order.push_back("called");
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(order, (std::vector<std::string>{"direct, not started", "posted", "called"}));
  EXPECT_NE(ranOn, std::this_thread::get_id());
  // On the loop's thread it runs at once: no wait on itself.
  std::promise<bool> nested;
  loop.Post([&] {
    bool ran = false;
    loop.Call([&] { ran = true; });
    nested.set_value(ran);
  });
  EXPECT_TRUE(nested.get_future().get());
  loop.Stop();
}

TEST(EventLoopTest, RemoveWaitsForTheDispatchUnderWay) {
  Told told;
  EventLoop loop;
  std::promise<void> entered;
  std::atomic<bool> inside{false};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Readable slow(fds[0], [&] {
    char c;
    (void)!::read(fds[0], &c, 1);
    inside = true;
    entered.set_value();
    std::this_thread::sleep_for(100ms);
    inside = false;
  });
  loop.Add(&slow);
  loop.Start();
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  entered.get_future().wait();
  loop.Remove(&slow);
  EXPECT_FALSE(inside) << "Remove returned while the source's dispatch still ran";
  loop.Stop();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ReadableTest, CallsItsHandlerWhenReadableAndForgetsADescriptorClosedUnderIt) {
  Told told;
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  const auto reader = [&](int fd, std::string name) {
    return [&told, fd, name] {
      char c;
      if (::read(fd, &c, 1) == 1) told.Add(name + " " + c);
    };
  };
  Readable first(a[0], reader(a[0], "a")), second(b[0], reader(b[0], "b"));
  EventLoop loop;
  loop.Add(&first);
  loop.Add(&second);
  loop.Start();
  ASSERT_EQ(::write(b[1], "1", 1), 1);
  EXPECT_EQ(told.Take(1), std::vector<std::string>{"b 1"});
  ASSERT_EQ(::write(a[1], "2", 1), 1);
  EXPECT_EQ(told.Take(1), std::vector<std::string>{"a 2"});

  // A descriptor closed while it is waited on no longer wakes the loop
  // (it would at once and for ever); the other still counts.
  std::promise<void> closed;
  loop.Post([&] {
    ::close(a[0]);
    closed.set_value();
  });
  closed.get_future().wait();
  const std::clock_t before = std::clock();
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(std::clock() - before, CLOCKS_PER_SEC / 10) << "the loop spins on the closed descriptor";
  ASSERT_EQ(::write(b[1], "3", 1), 1);
  EXPECT_EQ(told.Take(1), std::vector<std::string>{"b 3"});
  loop.Stop();
  for (int fd : {a[1], b[0], b[1]}) ::close(fd);
}

}  // namespace
}  // namespace quellor::eventloop
