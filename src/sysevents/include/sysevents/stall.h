// Tells a tunnel that carries nothing back: the device's counters, read
// once per keepalive interval. Something sent through it with nothing
// received for longer than the keepalive allows is a stall; anything
// received ends it. An idle tunnel, which sends nothing, never stalls:
// the server's keepalives end in the tunnel's program and never reach the
// device, so silence alone says nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "sysevents/sink.h"

namespace quellor::sysevents {

// The bytes a device has received and sent.
struct Traffic {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

// The counters of `device`: /sys/class/net/DEVICE/statistics/{rx,tx}_bytes
// under `sysfs`. An invalid input for a name that is no interface name.
Result<Traffic> ReadTraffic(const std::string& device, const std::string& sysfs = "/sys");

class StallWatch final : public Source {
 public:
  using Counter = std::function<Result<Traffic>(const std::string& device)>;

  explicit StallWatch(Sink sink, Counter counter = [](const std::string& d) { return ReadTraffic(d); });

  // Watches `device` from `now` on: its counters are read every
  // `interval`; sending with nothing received for longer than `allowance`
  // is a stall. Replaces an earlier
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
  std::optional<Traffic> last_;        // the counters at the last read
  std::optional<TimePoint> unanswered_;  // the read that first saw sending since the last receiving
  TimePoint next_{};
  bool stalled_ = false;
};

}  // namespace quellor::sysevents
