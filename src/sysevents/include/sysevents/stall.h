// Tells a tunnel that carries nothing: the device's receive counter, read
// once per keepalive interval, that has not grown for longer than the
// keepalive allows is a stall; growth after it ends the stall.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "sysevents/loop.h"

namespace quellor::sysevents {

// The bytes `device` has received: /sys/class/net/DEVICE/statistics/rx_bytes
// under `sysfs`. An invalid input for a name that is no interface name.
Result<std::uint64_t> ReadReceivedBytes(const std::string& device, const std::string& sysfs = "/sys");

class StallWatch final : public Source {
 public:
  using Counter = std::function<Result<std::uint64_t>(const std::string& device)>;

  explicit StallWatch(Sink sink, Counter counter = [](const std::string& d) { return ReadReceivedBytes(d); });

  // Watches `device` from `now` on: its counter is read every `interval`;
  // no growth for longer than `allowance` is a stall. Replaces an earlier
  // watch. On the loop's thread.
  void Watch(const std::string& device, std::chrono::milliseconds interval, std::chrono::milliseconds allowance,
             TimePoint now);
  void Unwatch();

  std::optional<TimePoint> Deadline() override;
  void Dispatch(short ready, TimePoint now) override;

 private:
  Sink sink_;
  Counter counter_;
  std::string device_;  // empty: nothing watched
  std::chrono::milliseconds interval_{};
  std::chrono::milliseconds allowance_{};
  std::optional<std::uint64_t> last_;  // the counter at the last read
  TimePoint grew_{};                   // when it was last seen growing
  TimePoint next_{};
  bool stalled_ = false;
};

}  // namespace quellor::sysevents
