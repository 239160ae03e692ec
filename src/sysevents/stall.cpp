/*
 * Reads a device's byte counters from sysfs and turns them into stall events. Watch arms the
 * deadline, and each Dispatch compares its read with the one before: received bytes end a stall,
 * while sent bytes alone start the clock in unanswered_. The sink hears Stalled once per stall and
 * TrafficSeen when it ends. The watch takes no lock and relies on running on the loop's thread.
 */
#include "sysevents/stall.h"

#include <net/if.h>

#include <charconv>
#include <utility>

#include "common/file.h"

namespace quellor::sysevents {

namespace {

Result<std::uint64_t> readCounter(const std::string& path) {
  const Result<std::string> text = file::ReadWhole(path, 64);
  if (!text.err.ok()) return {0, text.err};
  std::uint64_t value = 0;
  const char* end = text.value.data() + text.value.size();
  // "1500\n" gives 1500; "12x", an empty text or a number beyond 64 bits is an error.
  const auto [at, ec] = std::from_chars(text.value.data(), end, value);
  if (ec != std::errc() || at == text.value.data() || (at != end && *at != '\n')) {
    return {0, Error::InvalidInput(path + ": not a number")};
  }
  return {value, {}};
}

}  // namespace

Result<Traffic> ReadTraffic(const std::string& device, const std::string& sysfs) {
  // The name becomes part of a path, so a slash or ".." would lead to another directory; IFNAMSIZ
  // counts the closing zero, which leaves 15 characters.
  if (device.empty() || device.size() >= IFNAMSIZ || device == "." || device == ".." ||
      device.find('/') != std::string::npos) {
    return {{}, Error::InvalidInput("not an interface name: " + device)};
  }
  const std::string dir = sysfs + "/class/net/" + device + "/statistics/";
  const Result<std::uint64_t> received = readCounter(dir + "rx_bytes");
  if (!received.err.ok()) return {{}, received.err};
  const Result<std::uint64_t> sent = readCounter(dir + "tx_bytes");
  if (!sent.err.ok()) return {{}, sent.err};
  return {{received.value, sent.value}, {}};
}

StallWatch::StallWatch(Sink sink, Counter counter) : sink_(std::move(sink)), counter_(std::move(counter)) {}

void StallWatch::Watch(const std::string& device, std::chrono::milliseconds interval,
                       std::chrono::milliseconds allowance, TimePoint now) {
  device_ = device;
  interval_ = interval;
  allowance_ = allowance;
  last_.reset();
  unanswered_.reset();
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
  // Set before the read, so that a failed one also waits a full interval instead of leaving a past
  // deadline that the loop would run again at once.
  next_ = now + interval_;
  // A counter that cannot be read belongs to a device that went away:
  // that is told as a drop, not as a stall.
  const Result<Traffic> count = counter_(device_);
  if (!count.err.ok()) return;
  const std::optional<Traffic> before = std::exchange(last_, count.value);
  if (!before) return;
  if (count.value.received != before->received) {
    unanswered_.reset();
    if (stalled_) {
      stalled_ = false;
      sink_(supervisor::event::TrafficSeen{});
    }
    return;
  }
  if (count.value.sent != before->sent && !unanswered_) unanswered_ = now;
  // With reads exactly 10 s apart and an allowance of 30 s, sending first seen at 20 s is no stall
  // at 50 s (30 > 30 is false) but is one at 60 s.
  if (!stalled_ && unanswered_ && now - *unanswered_ > allowance_) {
    stalled_ = true;
    sink_(supervisor::event::Stalled{});
  }
}

}  // namespace quellor::sysevents
