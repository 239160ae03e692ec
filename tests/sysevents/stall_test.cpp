// The stall watch's judgement of a tunnel's counters over a fake clock, and
// the reading of the counters from sysfs.
#include "sysevents/stall.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "events.h"

namespace quellor::sysevents {
namespace {

using namespace std::chrono_literals;

TEST(StallWatchTest, WithoutAnAddressToProbeSendingWithNothingReceivedIsAStall) {
  Events events;
  Traffic traffic{100, 100};
  std::vector<std::string> read;
  StallWatch watch(
      events.sink(),
      [&](const std::string& device) -> Result<Traffic> {
        read.push_back(device);
        if (device == "gone0") return {{}, Error::NotFound("no such device")};
        return {traffic, {}};
      },
      nullptr, {.interval = 1s, .busyInterval = 1s, .allowance = 3s, .gap = 100s});
  const TimePoint t0{};
  EXPECT_FALSE(watch.Deadline());

  watch.Watch("tun0", "", t0);
  EXPECT_EQ(watch.Deadline(), t0 + 1s);
  struct Step {
    int second;
    std::uint64_t received, sent;
    std::vector<std::string> told;
  };
  for (const Step& step : {Step{1, 100, 100, {}}, Step{2, 150, 160, {}},  // both ways
                           Step{3, 150, 160, {}}, Step{9, 150, 160, {}},  // idle: never a stall
                           // Sent after the read at 9 s; unanswered for 3 s: allowed.
                           Step{10, 150, 170, {}}, Step{12, 150, 180, {}},
                           Step{13, 150, 180, {"stalled"}}, Step{15, 150, 190, {}},  // told once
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
  watch.Watch("gone0", "", t0);
  for (int s = 1; s < 5; ++s) watch.Dispatch(0, t0 + std::chrono::seconds(s));
  EXPECT_TRUE(events.Take(0).empty());
  watch.Unwatch();
  EXPECT_FALSE(watch.Deadline());
}

// A server that answers its echoes while `alive`: each answer comes back
// through the device, as the kernel counts it.
class FakeEcho final : public Echo {
 public:
  FakeEcho(bool& alive, Traffic& traffic) : alive_(alive), traffic_(traffic) {}
  Error Open(const std::string& device) override {
    device_ = device;
    return {};
  }
  void Close() override { device_.clear(); }
  int Fd() const override { return device_.empty() ? -1 : 99; }
  Error Send(const std::string& address, std::uint16_t sequence) override {
    sentTo.push_back(address);
    traffic_.sent += 28;
    if (alive_) {
      pending_.push_back(sequence);
      traffic_.received += 28;
    }
    return {};
  }
  std::vector<std::uint16_t> Answers() override { return std::exchange(pending_, {}); }
  bool Pending() const { return !pending_.empty(); }

  std::vector<std::string> sentTo;

 private:
  bool& alive_;
  Traffic& traffic_;
  std::string device_;
  std::vector<std::uint16_t> pending_;
};

// Probes through the tunnel: a silent server under traffic is a stall in
// 5 s, an idle tunnel is probed once per 25 s, a dead idle one fails its
// probes, and a read after a long gap starts the watch afresh.
TEST(StallWatchTest, ProbesTellASilentServerWithinSecondsAndLeaveALiveIdleTunnelAlone) {
  Events events;
  Traffic traffic{100, 100};
  bool alive = true;
  auto owned = std::make_unique<FakeEcho>(alive, traffic);
  FakeEcho& echo = *owned;
  StallWatch watch(events.sink(), [&](const std::string&) { return Result<Traffic>{traffic, {}}; }, std::move(owned));
  const TimePoint t0{};
  watch.Watch("tun0", "198.19.0.1", t0);
  EXPECT_EQ(watch.Fd(), 99);

  std::vector<std::string> told;
  // One read a second up to `until`, the user's traffic as given, each
  // answer 20 ms after its probe.
  auto run = [&](int from, int until, bool sending, bool receiving) {
    for (int s = from; s <= until; ++s) {
      if (sending) traffic.sent += 100;
      if (receiving) traffic.received += 100;
      const TimePoint at = t0 + std::chrono::seconds(s);
      watch.Dispatch(0, at);
      if (echo.Pending()) watch.Dispatch(POLLIN, at + 20ms);
      for (std::string& e : events.Take(0)) told.push_back(std::to_string(s) + " " + e);
    }
  };
  run(1, 2, true, true);
  alive = false;
  run(3, 8, true, false);  // heard last at 2 s
  EXPECT_EQ(told, std::vector<std::string>{"7 stalled"});
  // The first probe at once, then three once the server fell silent.
  EXPECT_EQ(echo.sentTo, std::vector<std::string>(4, "198.19.0.1"));

  told.clear();
  alive = true;
  run(9, 9, true, true);
  EXPECT_EQ(told, std::vector<std::string>{"9 traffic"});

  // Idle with a live server for three minutes: a probe per 25 s, no stall.
  run(10, 190, false, false);
  EXPECT_EQ(told, std::vector<std::string>{"9 traffic"});
  EXPECT_EQ(echo.sentTo.size(), 4u + 7u);
  EXPECT_EQ(watch.ProbesSent(), 11u);
  const Health health = watch.Current();
  EXPECT_EQ(health.roundTrip, std::chrono::duration_cast<Clock::duration>(20ms));
  ASSERT_TRUE(health.lastHeard);
  EXPECT_LE(t0 + 190s - *health.lastHeard, 26s);

  // Idle with a dead server: found by the next probes, within a minute.
  told.clear();
  alive = false;
  run(191, 250, false, false);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].ends_with(" stalled"));
  EXPECT_LE(std::stoi(told[0]), 191 + 30);

  // An address that never answers is no longer probed, and its silence is
  // no stall: an idle tunnel stays.
  told.clear();
  alive = false;
  watch.Watch("tun0", "198.19.0.9", t0 + 260s);
  const std::size_t before = echo.sentTo.size();
  run(261, 300, false, false);
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(echo.sentTo.size(), before + 3);
  EXPECT_EQ(watch.Fd(), -1);

  // Traffic of others that gets nothing back either: the silence of an
  // address that never answered tells then.
  watch.Watch("tun0", "198.19.0.9", t0 + 300s);
  run(301, 310, true, false);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].ends_with(" stalled")) << told[0];
  EXPECT_LE(std::stoi(told[0]), 306);

  // The host slept: what was sent before says nothing now.
  told.clear();
  told.clear();
  alive = true;
  watch.Watch("tun0", "198.19.0.1", t0 + 320s);
  run(321, 322, true, false);
  run(400, 403, true, true);
  EXPECT_TRUE(told.empty());
}

// Driven as the loop drives it (each read at the watch's own deadline, or
// a little after it on a busy host), under a ping every 200 ms: the server
// falling silent at any moment of the read cycle is a stall within 5 s,
// and never before 2 s of silence.
TEST(StallWatchTest, ASilentServerUnderTrafficIsAStallWithinFiveSecondsWhateverTheReadPhase) {
  for (const auto late : {0ms, 30ms})
  for (const auto silentAt : {10000ms, 10050ms, 10199ms, 10210ms, 10410ms, 10610ms, 10990ms}) {
    SCOPED_TRACE(std::to_string(silentAt.count()) + " ms, reads late by " + std::to_string(late.count()));
    Events events;
    Traffic traffic{100, 100};
    bool alive = true;
    auto owned = std::make_unique<FakeEcho>(alive, traffic);
    FakeEcho& echo = *owned;
    StallWatch watch(events.sink(), [&](const std::string&) { return Result<Traffic>{traffic, {}}; },
                     std::move(owned));
    const TimePoint t0{};
    watch.Watch("tun0", "198.19.0.1", t0);
    TimePoint ping = t0 + 200ms;
    std::optional<TimePoint> stalledAt;
    while (!stalledAt && ping < t0 + 30s) {
      const TimePoint read = *watch.Deadline() + late;
      if (ping <= read) {
        alive = ping < t0 + silentAt;
        traffic.sent += 84;
        if (alive) traffic.received += 84;
        ping += 200ms;
        continue;
      }
      watch.Dispatch(0, read);
      if (echo.Pending()) watch.Dispatch(POLLIN, read + 1ms);
      for (const std::string& e : events.Take(0)) {
        if (e == "stalled") stalledAt = read;
      }
    }
    ASSERT_TRUE(stalledAt);
    EXPECT_GE(*stalledAt - (t0 + silentAt), 2s);
    EXPECT_LE(*stalledAt - (t0 + silentAt), 5s);
  }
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
