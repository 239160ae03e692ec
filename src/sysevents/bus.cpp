#include "sysevents/bus.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cstring>

#include "common/text.h"

namespace quellor::sysevents {

namespace {

constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
constexpr const char* kVpnInterface = "org.freedesktop.NetworkManager.VPN.Connection";
constexpr const char* kLogin = "org.freedesktop.login1";

// NetworkManager's VPN connection states that end a connection.
constexpr std::uint32_t kVpnFailed = 6;
constexpr std::uint32_t kVpnDisconnected = 7;

Error busError(const char* what, int r) { return ErrnoError(std::string("system bus: ") + what, -r); }

}  // namespace

struct BusSignals {
  static int vpnState(sd_bus_message* m, void* self, sd_bus_error*) {
    std::uint32_t state = 0, reason = 0;
    if (sd_bus_message_read(m, "uu", &state, &reason) < 0) return 0;
    if (state != kVpnFailed && state != kVpnDisconnected) return 0;
    const char* path = sd_bus_message_get_path(m);
    static_cast<BusWatch*>(self)->sink_(
        supervisor::event::Dropped{VpnReason(reason), path != nullptr ? path : ""});
    return 0;
  }

  static int sleep(sd_bus_message* m, void* self, sd_bus_error*) {
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    auto* watch = static_cast<BusWatch*>(self);
    if (sleeping != 0) {
      watch->sink_(supervisor::event::Sleep{});
    } else {
      watch->sink_(supervisor::event::Resume{});
    }
    return 0;
  }

  // NetworkManager left the bus (crashed or stopped): whatever it had up
  // is gone with it. Back on the bus, it can bring a connection up again:
  // a wanted one is tried at once rather than at its next retry.
  static int nameOwner(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    if (after == nullptr) return 0;
    auto* watch = static_cast<BusWatch*>(self);
    if (*after == '\0') {
      watch->sink_(supervisor::event::Dropped{"NetworkManager stopped", ""});
    } else if (before != nullptr && *before == '\0') {
      watch->sink_(supervisor::event::NetworkChanged{});
    }
    return 0;
  }
};

std::string VpnReason(std::uint32_t reason) {
  // NetworkManager's NMVpnConnectionStateReason, in its order.
  static constexpr std::array<const char*, 12> kReasons = {
      "an unknown reason",
      "no reason given",
      "disconnected by the user",
      "the base network connection was interrupted",
      "the VPN service stopped unexpectedly",
      "the VPN service returned an invalid configuration",
      "the connection attempt timed out",
      "the VPN service did not start in time",
      "the VPN service failed to start",
      "no valid VPN secrets",
      "invalid VPN secrets",
      "the connection was removed",
  };
  if (reason < kReasons.size()) return kReasons[reason];
  return "reason " + std::to_string(reason);
}

BusWatch::BusWatch(Sink sink, LogSink& log, std::string address, std::chrono::milliseconds reconnectPause)
    : sink_(std::move(sink)), log_(log), address_(std::move(address)), reconnectPause_(reconnectPause) {}

BusWatch::~BusWatch() { close(); }

void BusWatch::close() {
  if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
}

Error BusWatch::Open() {
  close();
  int r;
  if (address_.empty()) {
    r = sd_bus_open_system(&bus_);
  } else {
    r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address_.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
  }
  Error err = r < 0 ? busError("connect", r) : subscribe();
  if (!err.ok()) {
    close();
    reconnectAt_ = Clock::now() + reconnectPause_;
    return err;
  }
  reconnectAt_.reset();
  return {};
}

Error BusWatch::subscribe() {
  // The broker matches the sender's well-known name against its owner.
  int r = sd_bus_match_signal(bus_, nullptr, kNetworkManager, nullptr, kVpnInterface, "VpnStateChanged",
                              &BusSignals::vpnState, this);
  if (r < 0) return busError("subscribe to VpnStateChanged", r);
  r = sd_bus_match_signal(bus_, nullptr, kLogin, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                          "PrepareForSleep", &BusSignals::sleep, this);
  if (r < 0) return busError("subscribe to PrepareForSleep", r);
  r = sd_bus_add_match(bus_, nullptr,
                       "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                       "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                       "arg0='org.freedesktop.NetworkManager'",
                       &BusSignals::nameOwner, this);
  if (r < 0) return busError("subscribe to NameOwnerChanged", r);
  return {};
}

int BusWatch::Fd() { return bus_ != nullptr ? sd_bus_get_fd(bus_) : -1; }

short BusWatch::Events() {
  if (bus_ == nullptr) return 0;
  const int events = sd_bus_get_events(bus_);
  return events < 0 ? 0 : static_cast<short>(events);
}

std::optional<TimePoint> BusWatch::Deadline() {
  if (bus_ == nullptr) return reconnectAt_;
  std::uint64_t usec = 0;
  if (sd_bus_get_timeout(bus_, &usec) < 0 || usec == UINT64_MAX) return std::nullopt;
  // Both count CLOCK_MONOTONIC.
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(usec)));
}

void BusWatch::Dispatch(short, TimePoint now) {
  if (bus_ == nullptr) {
    if (!reconnectAt_ || now < *reconnectAt_) return;
    // Tried again after another pause when it fails.
    if (Open().ok()) log_.Write("System bus connected again\n");
    return;
  }
  int r;
  while ((r = sd_bus_process(bus_, nullptr)) > 0) {
  }
  if (r < 0) lost(busError("read", r).message(), now);
}

void BusWatch::lost(const std::string& why, TimePoint now) {
  close();
  reconnectAt_ = now + reconnectPause_;
  log_.Write(text::Loggable(why) + "; connecting again\n");
}

}  // namespace quellor::sysevents
