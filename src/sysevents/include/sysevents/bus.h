// Listens on the system bus for what ends a connection or calls for a new
// one, and tells it as supervisor events:
// - NetworkManager's VpnStateChanged, failed or disconnected: Dropped,
//   naming the active connection's path and NetworkManager's reason;
// - NetworkManager leaving the bus: Dropped, of whatever was up; coming
//   onto it: NetworkChanged, so that a wanted connection is tried at once;
// - logind's PrepareForSleep: Sleep before a suspend, Resume after it.
// Only signals sent by the owners of those names count: on the system bus
// any client may send a signal, but not under a name it does not own.
// A lost bus is connected again after a pause. The watch speaks the bus's
// protocol over its own socket (sysevents/buswire.h): it only listens, so
// it needs no client library.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/log_sink.h"
#include "sysevents/buswire.h"
#include "sysevents/sink.h"

namespace quellor::sysevents {

// NetworkManager's reason for a VPN state change, in words.
std::string VpnReason(std::uint32_t reason);

class BusWatch final : public Source {
 public:
  // `address`: a D-Bus address such as "unix:path=/run/x"; empty for the
  // system bus ($DBUS_SYSTEM_BUS_ADDRESS, else its usual socket). Problems
  // with the bus are logged to `log`.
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
  // Connects, authenticates, says hello and subscribes, waiting at most
  // kHandshakeLimit for the broker's answers.
  Error connect();
  // Reads and handles what the socket holds, without waiting; false once
  // the bus is gone (`why` tells).
  bool pump(std::string& why);
  // Takes every whole message read so far; false when the bytes are no
  // message stream.
  bool takeMessages();
  void handle(const buswire::Message& message);
  void close();
  void lost(const std::string& why, TimePoint now);

  Sink sink_;
  LogSink& log_;
  std::string address_;
  std::chrono::milliseconds reconnectPause_;
  int fd_ = -1;
  std::string in_;            // read and not yet taken as a message
  std::size_t skip_ = 0;      // bytes of an oversized message still to drop
  std::uint32_t lastCall_ = 0;  // the serial of the last subscription sent
  bool subscribed_ = false;     // every subscription's answer has come
  std::string refused_;         // the subscription the broker refused, and why
  std::optional<TimePoint> reconnectAt_;  // set while the bus is lost
};

}  // namespace quellor::sysevents
