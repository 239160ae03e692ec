#include "hostnet/nameservers.h"

#include <algorithm>

#include "common/text.h"
#include "hostnet/lan.h"

namespace quellor::hostnet {
namespace {

// Loopback, unspecified and multicast: no name server a tunnel can reach.
bool unusable(const Prefix& p) {
  static const std::vector<Prefix> kRanges = [] {
    std::vector<Prefix> out;
    for (const char* text : {"0.0.0.0/8", "127.0.0.0/8", "224.0.0.0/4", "255.255.255.255", "::", "::1", "ff00::/8"}) {
      out.push_back(Prefix::Parse(text).value);
    }
    return out;
  }();
  return std::any_of(kRanges.begin(), kRanges.end(), [&](const Prefix& r) { return r.Contains(p); });
}

}  // namespace

Result<std::vector<Prefix>> ParseNameServers(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return {{}, Error::InvalidInput("name at least one name server")};
  if (addresses.size() > kMostNameServers) {
    return {{}, Error::InvalidInput("at most " + std::to_string(kMostNameServers) + " name servers")};
  }
  std::vector<Prefix> out;
  for (const std::string& text : addresses) {
    const std::string shown = "\"" + text::Loggable(text) + "\"";
    const Result<Prefix> parsed = Prefix::Parse(text);
    // A length, even a full one, names a network, not a server.
    if (!parsed.err.ok() || !parsed.value.IsAddress() || text.find('/') != std::string::npos) {
      return {{}, Error::InvalidInput(shown + " is no IPv4 or IPv6 address")};
    }
    if (unusable(parsed.value)) {
      return {{}, Error::InvalidInput(shown + " cannot be a name server (loopback, unspecified or multicast)")};
    }
    if (std::find(out.begin(), out.end(), parsed.value) != out.end()) {
      return {{}, Error::InvalidInput(shown + " is named twice")};
    }
    out.push_back(parsed.value);
  }
  return {std::move(out), {}};
}

Result<std::vector<Prefix>> ParseNameServerList(std::string_view commaSeparated) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= commaSeparated.size()) {
    const std::size_t comma = commaSeparated.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? commaSeparated.size() : comma;
    parts.emplace_back(commaSeparated.substr(start, end - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() == 1 && parts[0].empty()) parts.clear();
  return ParseNameServers(parts);
}

std::vector<std::string> NameServerTexts(const std::vector<Prefix>& servers) {
  std::vector<std::string> out;
  for (const Prefix& p : servers) out.push_back(p.Text());
  return out;
}

std::optional<Prefix> NameServerOnLan(const std::vector<Prefix>& servers, const std::vector<Prefix>& lan) {
  for (const Prefix& p : servers) {
    if (InLan(lan, p)) return p;
  }
  return std::nullopt;
}

}  // namespace quellor::hostnet
