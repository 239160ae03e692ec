// The table value's words for chains other than plain filter ones, and
// the canonical form of a socket cgroup match.
#include <charconv>
#include <string_view>

#include "killswitch/table.h"

namespace quellor::killswitch {

std::string CgroupText(const CgroupRef& cgroup) {
  return std::to_string(cgroup.level) + ":" + std::to_string(cgroup.id) + ":" + cgroup.path;
}

bool CgroupFromText(const std::string& text, CgroupRef& out) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) return false;
  const std::string_view all(text);
  CgroupRef made;
  const std::string_view level = all.substr(0, first), id = all.substr(first + 1, second - first - 1);
  const auto l = std::from_chars(level.data(), level.data() + level.size(), made.level);
  const auto i = std::from_chars(id.data(), id.data() + id.size(), made.id);
  if (l.ec != std::errc() || l.ptr != level.data() + level.size() || i.ec != std::errc() ||
      i.ptr != id.data() + id.size() || made.level < 1 || made.level > 255 || made.id == 0) {
    return false;
  }
  made.path = text.substr(second + 1);
  // nft takes the path as a quoted string: nothing in it may end the string.
  if (made.path.empty() || made.path.find_first_of("\"\\\n") != std::string::npos) return false;
  out = std::move(made);
  return true;
}

const char* ChainTypeName(ChainType type) {
  switch (type) {
    case ChainType::Filter: return "filter";
    case ChainType::Route: return "route";
    case ChainType::Nat: return "nat";
  }
  return "";
}

const char* ChainPriorityName(ChainType type) {
  switch (type) {
    case ChainType::Filter: return "filter";
    case ChainType::Route: return "mangle";
    case ChainType::Nat: return "srcnat";
  }
  return "";
}

int ChainPriority(ChainType type) {
  switch (type) {
    case ChainType::Filter: return 0;
    case ChainType::Route: return -150;
    case ChainType::Nat: return 100;
  }
  return 0;
}

std::string ChainName(const Chain& chain) {
  if (chain.type == ChainType::Filter) return HookName(chain.hook);
  return std::string(ChainTypeName(chain.type)) + "-" + HookName(chain.hook);
}

}  // namespace quellor::killswitch
