#include "sysevents/stall.h"

#include <net/if.h>

#include <charconv>

#include "common/file.h"

namespace quellor::sysevents {

Result<std::uint64_t> ReadReceivedBytes(const std::string& device, const std::string& sysfs) {
  if (device.empty() || device.size() >= IFNAMSIZ || device == "." || device == ".." ||
      device.find('/') != std::string::npos) {
    return {0, Error::InvalidInput("not an interface name: " + device)};
  }
  const Result<std::string> text =
      file::ReadWhole(sysfs + "/class/net/" + device + "/statistics/rx_bytes", 64);
  if (!text.err.ok()) return {0, text.err};
  std::uint64_t value = 0;
  const char* end = text.value.data() + text.value.size();
  const auto [at, ec] = std::from_chars(text.value.data(), end, value);
  if (ec != std::errc() || at == text.value.data() || (at != end && *at != '\n')) {
    return {0, Error::InvalidInput("rx_bytes of " + device + ": not a number")};
  }
  return {value, {}};
}

StallWatch::StallWatch(Sink sink, Counter counter) : sink_(std::move(sink)), counter_(std::move(counter)) {}

void StallWatch::Watch(const std::string& device, std::chrono::milliseconds interval,
                       std::chrono::milliseconds allowance, TimePoint now) {
  device_ = device;
  interval_ = interval;
  allowance_ = allowance;
  last_.reset();
  grew_ = now;
  next_ = now + interval;
  stalled_ = false;
}

void StallWatch::Unwatch() { device_.clear(); }

std::optional<TimePoint> StallWatch::Deadline() {
  if (device_.empty()) return std::nullopt;
  return next_;
}

void StallWatch::Dispatch(short, TimePoint now) {
  if (device_.empty()) return;
  next_ = now + interval_;
  // A counter that cannot be read belongs to a device that went away:
  // that is told as a drop, not as a stall.
  const Result<std::uint64_t> count = counter_(device_);
  if (!count.err.ok()) return;
  if (!last_ || count.value != *last_) {
    const bool first = !last_;
    last_ = count.value;
    if (first) return;
    grew_ = now;
    if (stalled_) {
      stalled_ = false;
      sink_(supervisor::event::TrafficSeen{});
    }
    return;
  }
  if (!stalled_ && now - grew_ > allowance_) {
    stalled_ = true;
    sink_(supervisor::event::Stalled{});
  }
}

}  // namespace quellor::sysevents
