// The watcher calls a descriptor's handler on its own thread as soon as
// the descriptor is readable, and never after Stop.
#include "sysutils/watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quellor::sysutils {
namespace {

TEST(WatcherTest, CallsTheHandlerOfEachReadableDescriptorUntilStopped) {
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  std::mutex mu;
  std::condition_variable changed;
  std::string seen;
  // Builds a handler that takes one byte per call, which empties the pipe again after each
  // single-byte write below. The lock is needed because handlers run on the watcher's thread while
  // the test reads seen.
  auto reader = [&](int fd) {
    return [&, fd] {
      char c;
      if (::read(fd, &c, 1) != 1) return;
      std::lock_guard lock(mu);
      seen += c;
      changed.notify_all();
    };
  };
  // Compares the whole string, so an extra or repeated call fails too; gives up after five
  // seconds.
  auto waitFor = [&](const std::string& want) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen == want; });
  };

  Watcher watcher;
  watcher.Add(a[0], reader(a[0]));
  watcher.Add(b[0], reader(b[0]));
  ASSERT_TRUE(watcher.Start().ok());
  // Waiting for b before writing a fixes the order of the bytes in seen.
  ASSERT_EQ(::write(b[1], "b", 1), 1);
  EXPECT_TRUE(waitFor("b"));
  ASSERT_EQ(::write(a[1], "a", 1), 1);
  EXPECT_TRUE(waitFor("ba"));

  watcher.Stop();
  // A second Stop must be harmless.
  watcher.Stop();
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  // Passes only by running out the full five seconds, with seen still "ba".
  EXPECT_FALSE(waitFor("bax")) << "a handler ran after Stop";
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

}  // namespace
}  // namespace quellor::sysutils
