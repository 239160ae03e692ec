// The stall watch's judgement of a tunnel's counters over a fake clock, and
// the reading of the counters from sysfs.
#include "sysevents/stall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "events.h"

namespace quellor::sysevents {
namespace {

using namespace std::chrono_literals;

TEST(StallWatchTest, SendingWithNothingReceivedIsAStallUntilSomethingArrives) {
  Events events;
  Traffic traffic{100, 100};
  std::vector<std::string> read;
  StallWatch watch(events.sink(), [&](const std::string& device) -> Result<Traffic> {
    read.push_back(device);
    if (device == "gone0") return {{}, Error::NotFound("no such device")};
    return {traffic, {}};
  });
  const TimePoint t0{};
  EXPECT_FALSE(watch.Deadline());

  watch.Watch("tun0", 1s, 3s, t0);
  EXPECT_EQ(watch.Deadline(), t0 + 1s);
  struct Step {
    int second;
    std::uint64_t received, sent;
    std::vector<std::string> told;
  };
  for (const Step& step : {Step{1, 100, 100, {}}, Step{2, 150, 160, {}},  // both ways
                           Step{3, 150, 160, {}}, Step{9, 150, 160, {}},  // idle: never a stall
                           Step{10, 150, 170, {}}, Step{13, 150, 180, {}},  // unanswered for 3 s: allowed
                           Step{14, 150, 180, {"stalled"}}, Step{15, 150, 190, {}},  // told once
                           Step{16, 151, 190, {"traffic"}}, Step{17, 151, 200, {}},
                           Step{21, 151, 200, {"stalled"}}}) {
    SCOPED_TRACE(step.second);
    traffic = {step.received, step.sent};
    watch.Dispatch(0, t0 + std::chrono::seconds(step.second));
    EXPECT_EQ(events.Take(0), step.told);
    EXPECT_EQ(watch.Deadline(), t0 + std::chrono::seconds(step.second) + 1s);
  }
  EXPECT_EQ(read.size(), 11u);

  // A device that went away is no stall: its drop is told elsewhere.
  watch.Watch("gone0", 1s, 1s, t0);
  for (int s = 1; s < 5; ++s) watch.Dispatch(0, t0 + std::chrono::seconds(s));
  EXPECT_TRUE(events.Take(0).empty());
  watch.Unwatch();
  EXPECT_FALSE(watch.Deadline());
}

TEST(StallWatchTest, ReadsTheCountersOfAnInterfaceOnly) {
  namespace fs = std::filesystem;
  const fs::path sys = fs::temp_directory_path() / ("quellor-sysfs-" + std::to_string(::getpid()));
  fs::create_directories(sys / "class/net/tun0/statistics");
  std::ofstream(sys / "class/net/tun0/statistics/rx_bytes") << "123456789012\n";
  std::ofstream(sys / "class/net/tun0/statistics/tx_bytes") << "42\n";
  const Result<Traffic> read = ReadTraffic("tun0", sys);
  EXPECT_TRUE(read.err.ok()) << read.err.message();
  EXPECT_EQ(read.value.received, 123456789012u);
  EXPECT_EQ(read.value.sent, 42u);
  for (const char* name : {"", "..", "../../etc", "averyveryverylongname"}) {
    EXPECT_TRUE(ReadTraffic(name, sys).err.IsInvalidInput()) << name;
  }
  EXPECT_TRUE(ReadTraffic("tun1", sys).err.IsNotFound());
  std::ofstream(sys / "class/net/tun0/statistics/tx_bytes") << "4x\n";
  EXPECT_TRUE(ReadTraffic("tun0", sys).err.IsInvalidInput());
  fs::remove_all(sys);
}

}  // namespace
}  // namespace quellor::sysevents
