// Watches the host's links and default routes through rtnetlink and tells
// what the supervisor acts on:
// - NetworkGone when no default route outside the tunnel is left,
//   NetworkBack when one is there again, NetworkChanged when that set of
//   routes changes otherwise or a link outside the tunnel comes up;
// - Dropped when the tunnel's device goes away.
// Routes on devices whose names match the tunnel patterns ("tun*") are the
// tunnel's own and never count as a network. Messages that come together
// are judged together, so a burst of route changes is one event.
#pragma once

#include <linux/netlink.h>
#include <poll.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "hostnet/netlink.h"
#include "sysevents/sink.h"

namespace quellor::sysevents {

class NetWatch final : public Source {
 public:
  // A pattern is a device name, or a prefix ending in "*".
  NetWatch(Sink sink, std::vector<std::string> tunnelPatterns);
  NetWatch(const NetWatch&) = delete;
  NetWatch& operator=(const NetWatch&) = delete;

  // Subscribes, then reads the links and routes there are; Usable() tells
  // the result. Events only follow changes after this.
  Error Open();

  // Whether a default route outside the tunnel is there.
  bool Usable() const;

  // The device whose disappearance ends the tunnel; empty: none. On the
  // loop's thread.
  void WatchTunnel(const std::string& device) { tunnel_ = device; }

  // The name of a running link that matches the tunnel patterns; empty:
  // none. On the loop's thread.
  std::string RunningTunnel() const;

  int Fd() override { return socket_.Fd(); }
  short Events() override { return POLLIN; }
  void Dispatch(short ready, TimePoint now) override;

 private:
  struct Link {
    std::string name;
    bool running = false;
  };
  // A default route: its family, device, gateway and metric.
  using Route = std::tuple<int, int, std::string, std::uint32_t>;

  // Asks the kernel for every link and route and reads the answers.
  Error dump();
  // Takes in one message of a dump or a notice.
  void apply(const nlmsghdr* header);
  void applyLink(const nlmsghdr* header);
  void applyRoute(const nlmsghdr* header);
  bool isTunnelName(const std::string& name) const;
  // The default routes outside the tunnel whose devices are running.
  std::set<Route> network() const;
  // Tells what changed since the last judgement.
  void judge();

  Sink sink_;
  std::vector<std::string> patterns_;
  hostnet::NetlinkSocket socket_;  // the subscription
  std::map<int, Link> links_;
  std::set<Route> routes_;
  std::string tunnel_;

  // Of the last judgement.
  std::set<Route> seen_;
  bool linkCameUp_ = false;  // since the last judgement
  std::set<std::string> removed_;  // links gone since the last judgement
};

}  // namespace quellor::sysevents
