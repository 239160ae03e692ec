#include "split/routing.h"

#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "common/file.h"

namespace quellor::split {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr unsigned char kFamilies[] = {AF_INET, AF_INET6};

// A kernel setting under /proc/sys, written whole.
Error writeSetting(const std::string& path, const std::string& text) {
  const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) return ErrnoError("write " + path, errno);
  const ssize_t written = ::write(out, text.data(), text.size());
  const int writeErrno = errno;
  ::close(out);
  if (written < 0) return ErrnoError("write " + path, writeErrno);
  if (static_cast<std::size_t>(written) != text.size()) return Error::IOError("write " + path + ": short write");
  return {};
}

template <typename T>
void appendRaw(Bytes& out, const T& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

void appendAttribute(Bytes& out, std::uint16_t type, const void* data, std::size_t size) {
  rtattr header{};
  header.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  header.rta_type = type;
  appendRaw(out, header);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + size);
  out.resize(out.size() + (RTA_ALIGN(size) - size), 0);
}

void appendU32(Bytes& out, std::uint16_t type, std::uint32_t value) { appendAttribute(out, type, &value, sizeof value); }

// What of a route the copy keeps: where it goes and how, not what the
// kernel only reports.
bool copied(std::uint16_t type) {
  switch (type) {
    case RTA_DST:
    case RTA_GATEWAY:
    case RTA_OIF:
    case RTA_PRIORITY:
    case RTA_PREFSRC:
    case RTA_METRICS:
    case RTA_MULTIPATH:
    case RTA_PREF:
      return true;
    default:
      return false;
  }
}

struct Route {
  rtmsg header{};
  std::uint32_t table = 0;
  std::uint32_t oif = 0;
  std::vector<std::pair<std::uint16_t, Bytes>> attributes;
};

Route routeOf(const hostnet::NetlinkMessage& m) {
  Route r;
  if (m.payload.size() < sizeof(rtmsg)) return r;
  std::memcpy(&r.header, m.payload.data(), sizeof r.header);
  r.table = r.header.rtm_table;
  hostnet::ForEachAttribute(m.payload.subspan(NLMSG_ALIGN(sizeof(rtmsg))), [&](std::uint16_t type, auto value) {
    if (type == RTA_TABLE && value.size() == 4) std::memcpy(&r.table, value.data(), 4);
    if (type == RTA_OIF && value.size() == 4) std::memcpy(&r.oif, value.data(), 4);
    if (copied(type)) r.attributes.push_back({type, Bytes(value.begin(), value.end())});
  });
  return r;
}

Bytes message(const Route& r, std::uint32_t table) {
  Bytes out;
  rtmsg header = r.header;
  header.rtm_table = RT_TABLE_UNSPEC;  // the table is the attribute's
  appendRaw(out, header);
  out.resize(NLMSG_ALIGN(out.size()), 0);
  appendU32(out, RTA_TABLE, table);
  for (const auto& [type, value] : r.attributes) appendAttribute(out, type, value.data(), value.size());
  return out;
}

// What names a route in its table: family, destination, type of service
// and metric.
std::string keyOf(const Route& r) {
  std::string key = {static_cast<char>(r.header.rtm_family), static_cast<char>(r.header.rtm_dst_len),
                     static_cast<char>(r.header.rtm_tos)};
  for (const auto& [type, value] : r.attributes) {
    if (type == RTA_DST || type == RTA_PRIORITY) {
      key += static_cast<char>(type);
      key.append(value.begin(), value.end());
    }
  }
  return key;
}

std::string deviceName(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(index, name) ? std::string(name) : std::string();
}

std::vector<Route> dumpRoutes(hostnet::NetlinkSocket& socket, unsigned char family, Error& err) {
  std::vector<Route> routes;
  rtmsg request{};
  request.rtm_family = family;
  err = socket.Dump(RTM_GETROUTE, {reinterpret_cast<const std::uint8_t*>(&request), sizeof request},
                    [&](const hostnet::NetlinkMessage& m) {
                      if (m.header.nlmsg_type == RTM_NEWROUTE) routes.push_back(routeOf(m));
                    });
  return routes;
}

}  // namespace

Result<Routing> Routing::Open() {
  Result<hostnet::NetlinkSocket> socket = hostnet::NetlinkSocket::Open(NETLINK_ROUTE);
  if (!socket.err.ok()) return {Routing({}), socket.err};
  return {Routing(std::move(socket.value)), {}};
}

Error Routing::rule(std::uint16_t type, unsigned char family, std::uint32_t mark) {
  Bytes out;
  fib_rule_hdr header{};
  header.family = family;
  header.action = FR_ACT_TO_TBL;
  header.table = RT_TABLE_UNSPEC;
  appendRaw(out, header);
  appendU32(out, FRA_FWMARK, mark);
  appendU32(out, FRA_FWMASK, 0xffffffff);
  appendU32(out, FRA_TABLE, kRoutingTable);
  appendU32(out, FRA_PRIORITY, kRulePriority);
  return socket_.Request(type, type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0, out);
}

Error Routing::flush() {
  for (unsigned char family : kFamilies) {
    Error err;
    const std::vector<Route> routes = dumpRoutes(socket_, family, err);
    if (!err.ok()) return err;
    for (const Route& r : routes) {
      if (r.table != kRoutingTable) continue;
      if (Error gone = socket_.Request(RTM_DELROUTE, 0, message(r, kRoutingTable)); !gone.ok()) return gone;
    }
  }
  return {};
}

Error Routing::Install(std::uint32_t mark, const std::function<bool(const std::string& device)>& tunnel) {
  for (unsigned char family : kFamilies) {
    Error err;
    const std::vector<Route> routes = dumpRoutes(socket_, family, err);
    if (!err.ok()) return err;
    // Only what differs is changed: every change is a notice the host's
    // watch hears, which has the rules written again.
    std::map<std::string, Bytes> have, want;
    std::map<std::string, const Route*> stale;
    for (const Route& r : routes) {
      if (r.table == kRoutingTable) {
        have[keyOf(r)] = message(r, kRoutingTable);
        stale[keyOf(r)] = &r;
        continue;
      }
      if (r.table != RT_TABLE_MAIN || r.header.rtm_type != RTN_UNICAST || (r.header.rtm_flags & RTM_F_CLONED)) continue;
      if (r.oif != 0 && tunnel(deviceName(r.oif))) continue;
      want[keyOf(r)] = message(r, kRoutingTable);
    }
    for (const auto& [key, bytes] : want) {
      stale.erase(key);
      auto found = have.find(key);
      if (found != have.end() && found->second == bytes) continue;
      if (Error added = socket_.Request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, bytes); !added.ok()) return added;
    }
    for (const auto& [key, route] : stale) {
      if (Error gone = socket_.Request(RTM_DELROUTE, 0, message(*route, kRoutingTable)); !gone.ok()) return gone;
    }
    // A rule that is there already stays as it is.
    if (Error added = rule(RTM_NEWRULE, family, mark); !added.ok() && added.message().find("exists") == std::string::npos) {
      return added;
    }
  }
  if (sourceByMarkBefore_) return {};
  const Result<std::string> now = file::ReadWhole(kSourceByMarkPath, 64);
  if (!now.err.ok()) return now.err;
  if (now.value.rfind('1', 0) == 0) return {};
  if (Error err = writeSetting(kSourceByMarkPath, "1\n"); !err.ok()) return err;
  sourceByMarkBefore_ = now.value;
  return {};
}

Error Routing::Remove(std::uint32_t mark) {
  for (unsigned char family : kFamilies) {
    // Gone already is as good.
    while (rule(RTM_DELRULE, family, mark).ok()) {
    }
  }
  if (Error err = flush(); !err.ok()) return err;
  if (!sourceByMarkBefore_) return {};
  Error err = writeSetting(kSourceByMarkPath, *sourceByMarkBefore_);
  sourceByMarkBefore_.reset();
  return err;
}

}  // namespace quellor::split
