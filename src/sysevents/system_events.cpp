#include "sysevents/system_events.h"

#include "common/text.h"

namespace quellor::sysevents {

SystemEvents::SystemEvents(eventloop::EventLoop& loop, Sink sink, LogSink& log, Settings settings)
    : loop_(loop),
      sink_(std::move(sink)),
      log_(log),
      settings_(std::move(settings)),
      net_(sink_, settings_.tunnelPatterns),
      bus_(sink_, log, settings_.busAddress),
      stall_(sink_, settings_.counter, settings_.echo ? settings_.echo() : std::make_unique<IcmpEcho>(),
             settings_.stall) {}

void SystemEvents::Start() {
  // Where a Follow's call may touch the network watch too.
  loop_.Call([this] {
    if (Error err = net_.Open(); !err.ok()) {
      log_.Write(text::Loggable(err.message()) + "\n");
    } else {
      loop_.Add(&net_);
      if (!net_.Usable()) sink_(supervisor::event::NetworkGone{});
    }
  });
  // Not on the loop: a bus slow to answer must not hold the other sources
  // up. No posted call touches it before it is added.
  if (Error err = bus_.Open(); !err.ok()) log_.Write(text::Loggable(err.message()) + "; trying again\n");
  loop_.Add(&bus_);
  loop_.Add(&stall_);
}

void SystemEvents::Stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
  }
  // A removal runs after the calls posted before it: a Follow that came
  // before has run by now (or was dropped with the loop), and none comes
  // after.
  loop_.Remove(&stall_);
  loop_.Remove(&bus_);
  loop_.Remove(&net_);
}

void SystemEvents::Follow(const supervisor::Status& status) {
  MutexLock lock(mu_);
  if (stopped_) return;
  const bool up = status.up || status.tunnel != supervisor::Tunnel{};
  if (status.tunnel == followed_ && up == followedUp_) return;
  followed_ = status.tunnel;
  followedUp_ = up;
  loop_.Post([this, device = status.tunnel.device, address = status.tunnel.probeAddress,
              instance = status.tunnel.instance, up] {
    const std::string watched = !up ? std::string() : device.empty() ? net_.RunningTunnel() : device;
    net_.WatchTunnel(watched, instance);
    if (watched.empty()) {
      stall_.Unwatch();
    } else {
      const std::string probed = address.empty() ? TunnelGateway(watched) : address;
      stall_.Watch(watched, probed, Clock::now());
      log_.Write("Watching the tunnel " + text::Loggable(watched) +
                 (probed.empty() ? std::string(", no address to probe") : ", probing " + text::Loggable(probed)) +
                 (stall_.Fd() >= 0 || probed.empty() ? "" : " (no probe socket)") + "\n");
    }
  });
}

}  // namespace quellor::sysevents
