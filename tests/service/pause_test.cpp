// The pause: its deadline and target kept in a file across a restart, a
// deadline that passed while the service was down resuming at once, the
// loop's deadline following the wall clock, and the lengths refused.
#include "service/pause.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <vector>

#include "support/temp_dir.h"

namespace quellor::service {
namespace {

class PauseTest : public ::testing::Test {
 protected:
  Pause make() {
    return Pause(path(), [this](const localapi::Choice& target) { resumed_.push_back(target); },
                 {[this] { return wall_; }, [this] { return steady_; }});
  }
  std::string path() const { return temp_.path() + "/pause.json"; }

  testsupport::TempDir temp_{"quellor-pause"};
  std::time_t wall_ = 1'800'000'000;
  eventloop::TimePoint steady_ = eventloop::TimePoint(std::chrono::hours(100));
  std::vector<localapi::Choice> resumed_;
  const localapi::Choice target_{"ams.quellor.example", "openvpn160"};
};

TEST_F(PauseTest, TheDeadlineAndTargetOutliveARestartAndResumeOnceWhenDue) {
  Pause pause = make();
  const Result<Pause::Paused> begun = pause.Begin(90, target_);
  ASSERT_TRUE(begun.err.ok()) << begun.err.message();
  EXPECT_EQ(begun.value.until, wall_ + 90);
  // The loop looks within a minute, and at the deadline when it is closer.
  EXPECT_EQ(pause.Deadline(), steady_ + std::chrono::seconds(60));

  // The next start reads it back; the loop waits on what is left of it.
  wall_ += 30;
  Pause restarted = make();
  restarted.Load();
  EXPECT_EQ(restarted.Current(), (Pause::Paused{wall_ + 60, target_}));
  EXPECT_EQ(restarted.Deadline(), steady_ + std::chrono::seconds(60));
  wall_ += 20;
  steady_ += std::chrono::seconds(5);  // the host slept: the wall clock went further
  restarted.Dispatch(0, steady_);
  EXPECT_TRUE(resumed_.empty()) << "not due yet";
  EXPECT_EQ(restarted.Deadline(), steady_ + std::chrono::seconds(40));

  // Down past the deadline: due at once, resumed once, the file gone.
  wall_ += 3600;
  Pause late = make();
  late.Load();
  EXPECT_EQ(late.Deadline(), steady_);
  late.Dispatch(0, steady_);
  late.Dispatch(0, steady_);
  EXPECT_EQ(resumed_, std::vector<localapi::Choice>{target_});
  EXPECT_FALSE(late.Current());
  EXPECT_FALSE(late.Deadline());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// On the service's loop: a begun pause wakes the loop, which looks again
// within a minute (sooner here, its steady clock set back 59 s) and
// resumes once the wall clock says the deadline has come.
TEST_F(PauseTest, TheLoopResumesWhenTheDeadlineComes) {
  eventloop::EventLoop loop;
  loop.Start();
  std::atomic<std::time_t> wall{wall_};
  std::atomic<int> moved{0};
  std::promise<localapi::Choice> resumed;
  Pause pause(path(), [&](const localapi::Choice& target) { resumed.set_value(target); },
              {[&] { return wall.load(); }, [] { return eventloop::Clock::now() - std::chrono::seconds(59); },
               [&] {
                 ++moved;
                 loop.Wake();
               }});
  loop.Add(&pause);
  ASSERT_TRUE(pause.Begin(60, target_).err.ok());
  EXPECT_EQ(moved, 1);
  auto done = resumed.get_future();
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  wall += 60;
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), target_);
  loop.Remove(&pause);
}

TEST_F(PauseTest, EndingKeepsNothingAndOutOfRangeLengthsAreRefused) {
  Pause pause = make();
  for (std::int64_t seconds : {0, 59, 86401, -60}) {
    EXPECT_TRUE(pause.Begin(seconds, target_).err.IsInvalidInput()) << seconds;
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
  ASSERT_TRUE(pause.Begin(60, target_).err.ok());
  ASSERT_TRUE(pause.Begin(86400, target_).err.ok());
  const auto ended = pause.End();
  ASSERT_TRUE(ended.err.ok());
  EXPECT_EQ(ended.value, (Pause::Paused{wall_ + 86400, target_}));
  EXPECT_FALSE(pause.End().value) << "nothing left to end";
  Pause restarted = make();
  restarted.Load();
  EXPECT_FALSE(restarted.Current());
  // A file that cannot be read is no pause.
  { std::ofstream(path()) << "{\"until\": \"soon\", \"hostname\": \"x\"}"; }
  restarted.Load();
  EXPECT_FALSE(restarted.Current());
}

}  // namespace
}  // namespace quellor::service
