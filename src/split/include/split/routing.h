// The way around the tunnel in the routing: a rule of the service's own,
// for either family, that sends packets carrying the split mark by a
// table of its own, and that table filled with the host's main routes but
// those of the tunnel's devices. Spoken over rtnetlink; no tool is run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "hostnet/netlink.h"

namespace quellor::split {

inline constexpr std::uint32_t kRoutingTable = 0x5153;  // 20819
inline constexpr std::uint32_t kRulePriority = 5370;    // ahead of main (32766) and of what most tools add

// The kernel setting that has the reverse-path check of what comes in
// (rp_filter) route by the packet's mark: answers to what went around the
// tunnel come in marked, and a strict check would drop them by the
// tunnel's routes otherwise. It changes nothing for packets nobody marks.
inline constexpr char kSourceByMarkPath[] = "/proc/sys/net/ipv4/conf/all/src_valid_mark";

class Routing {
 public:
  // A routing socket of its own.
  static Result<Routing> Open();

  // The rules in place (again) and the table made anew from the main
  // table's routes; those on a device `tunnel` names are left out; then
  // the setting at `kSourceByMarkPath` on. Called again whenever the
  // host's routes change.
  Error Install(std::uint32_t mark, const std::function<bool(const std::string& device)>& tunnel);

  // Rules and table gone, and the setting as Install found it; quiet when
  // they are not there.
  Error Remove(std::uint32_t mark);

 private:
  explicit Routing(hostnet::NetlinkSocket socket) : socket_(std::move(socket)) {}
  Error rule(std::uint16_t type, unsigned char family, std::uint32_t mark);
  Error flush();

  hostnet::NetlinkSocket socket_;
  std::optional<std::string> sourceByMarkBefore_;  // what Install changed it from
};

}  // namespace quellor::split
