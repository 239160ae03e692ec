// Listens on the system bus for what ends a connection or calls for a new
// one, and tells it as supervisor events:
// - NetworkManager's VpnStateChanged, failed or disconnected: Dropped,
//   naming the active connection's path and NetworkManager's reason;
// - NetworkManager leaving the bus: Dropped, of whatever was up; coming
//   onto it: NetworkChanged, so that a wanted connection is tried at once;
// - logind's PrepareForSleep: Sleep before a suspend, Resume after it.
// Only signals sent by the owners of those names count: on the system bus
// any client may send a signal, but not under a name it does not own.
// A lost bus is connected again after a pause.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/log_sink.h"
#include "sysevents/sink.h"

struct sd_bus;

namespace quellor::sysevents {

// NetworkManager's reason for a VPN state change, in words.
std::string VpnReason(std::uint32_t reason);

class BusWatch final : public Source {
 public:
  // `address`: a D-Bus address such as "unix:path=/run/x"; empty for the
  // system bus. Problems with the bus are logged to `log`.
  BusWatch(Sink sink, LogSink& log, std::string address = {},
           std::chrono::milliseconds reconnectPause = std::chrono::seconds(5));
  ~BusWatch() override;
  BusWatch(const BusWatch&) = delete;
  BusWatch& operator=(const BusWatch&) = delete;

  // Connects and subscribes; once it returns, the signals are delivered to
  // this connection. On failure it is tried again after the pause. On the
  // loop's thread, or before it is added to the loop.
  Error Open();

  int Fd() override;
  short Events() override;
  std::optional<TimePoint> Deadline() override;
  void Dispatch(short ready, TimePoint now) override;

 private:
  Error subscribe();
  void close();
  void lost(const std::string& why, TimePoint now);
  // The signal handlers, which tell what they read through sink_.
  friend struct BusSignals;

  Sink sink_;
  LogSink& log_;
  std::string address_;
  std::chrono::milliseconds reconnectPause_;
  sd_bus* bus_ = nullptr;
  std::optional<TimePoint> reconnectAt_;  // set while the bus is lost
};

}  // namespace quellor::sysevents
