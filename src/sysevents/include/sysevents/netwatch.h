// Watches the host's links and default routes through rtnetlink and tells
// what the supervisor acts on:
// - NetworkGone when no default route outside the tunnel is left,
//   NetworkBack when one is there again, NetworkChanged when that set of
//   routes changes otherwise or a link outside the tunnel comes up;
// - Dropped when the tunnel's device goes away: the one device (by its
//   index) that was ours when the tunnel came up, named by that tunnel's
//   connection, so that a device of the same name that replaced it, or
//   another VPN's, is not taken for it.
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

  // The device whose disappearance ends the tunnel of `instance` (the
  // connection's path; empty: not known); empty: none. The notices that
  // have come are taken in first, so that the device recorded is the one
  // there now. On the loop's thread.
  void WatchTunnel(const std::string& device, const std::string& instance = {});

  // The name of the newest running link that matches the tunnel patterns
  // (the last to come up); empty: none. The notices that have come are
  // taken in first. On the loop's thread.
  std::string RunningTunnel();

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
  // Takes in the notices that have come, and judges them.
  void takeIn();

  Sink sink_;
  std::vector<std::string> patterns_;
  hostnet::NetlinkSocket socket_;  // the subscription
  std::map<int, Link> links_;
  std::set<Route> routes_;
  std::string tunnel_;
  int tunnelIndex_ = 0;    // its index when the watch began; 0: not known
  std::string instance_;   // the connection it carries

  // Of the last judgement.
  std::set<Route> seen_;
  bool linkCameUp_ = false;  // since the last judgement
  std::set<std::string> removed_;  // links gone since the last judgement
  std::set<int> removedIndexes_;   // the same, by index
};

}  // namespace quellor::sysevents
