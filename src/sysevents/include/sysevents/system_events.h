// Every source of system events the supervisor needs, on the service's
// event loop: the system bus, the network watch and the stall watch. The
// service makes one, starts it before the supervisor and lets it follow the
// supervisor's status, so that the tunnel that is up is the one watched.
//
//   SystemEvents events(loop, sink, log, {.tunnelPatterns = {"tun*", "ppp*"}});
//   events.Start();                      // tells NetworkGone if there is no network
//   supervisor.SetListener([&](const Status& s) { events.Follow(s); });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log_sink.h"
#include "eventloop/loop.h"
#include "common/mutex.h"
#include "supervisor/machine.h"
#include "sysevents/bus.h"
#include "sysevents/netwatch.h"
#include "sysevents/stall.h"

namespace quellor::sysevents {

struct Settings {
  std::string busAddress;                   // empty: the system bus
  std::vector<std::string> tunnelPatterns;  // the names of tunnel devices
  // How the tunnel's counters are read and its server probed.
  StallRules stall = {};
  StallWatch::Counter counter = [](const std::string& device) { return ReadTraffic(device); };
  // The probes' seam; empty: ICMP echo through the tunnel.
  std::function<std::unique_ptr<Echo>()> echo = {};
};

class SystemEvents {
 public:
  // The sources are added to `loop`, which may be running already.
  SystemEvents(eventloop::EventLoop& loop, Sink sink, LogSink& log, Settings settings);
  ~SystemEvents() { Stop(); }
  SystemEvents(const SystemEvents&) = delete;
  SystemEvents& operator=(const SystemEvents&) = delete;

  // Reads the network as it is (NetworkGone goes to the sink when there is
  // none), joins the bus and adds the sources to the loop. A source that
  // cannot start is logged; the others run, and the bus is tried again
  // later.
  void Start();
  // Takes the sources off the loop: nothing is told once it returns.
  void Stop();

  // Watches the tunnel of `status` while it is up: its device going away
  // (told as the drop of its connection) and its counters. A tunnel up
  // without a device named is the newest running tunnel device, the one
  // its bring-up made. From any thread.
  void Follow(const supervisor::Status& status) EXCLUDES(mu_);

  // How the tunnel watched fares; from any thread.
  Health TunnelHealth() const { return stall_.Current(); }
  std::uint64_t ProbesSent() const { return stall_.ProbesSent(); }

 private:
  eventloop::EventLoop& loop_;
  Sink sink_;
  LogSink& log_;
  Settings settings_;
  NetWatch net_;
  BusWatch bus_;
  StallWatch stall_;
  Mutex mu_;
  supervisor::Tunnel followed_ GUARDED_BY(mu_);
  bool followedUp_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace quellor::sysevents
