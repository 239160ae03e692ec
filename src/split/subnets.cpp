#include "split/subnets.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace quellor::split {

using hostnet::Prefix;

bool Overlap(const Prefix& a, const Prefix& b) {
  if (a.family != b.family) return false;
  return a.Contains(b) || b.Contains(a);
}

std::optional<Prefix> NetworkOf(std::string_view address) {
  const std::size_t slash = address.find('/');
  const Result<Prefix> host = Prefix::Parse(address.substr(0, slash));
  if (!host.err.ok()) return std::nullopt;
  if (slash == std::string_view::npos) return host.value;
  const std::string_view bits = address.substr(slash + 1);
  int length = -1;
  const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), length);
  if (ec != std::errc() || end != bits.data() + bits.size() || length < 0 || length > host.value.Bits()) {
    return std::nullopt;
  }
  return Prefix::Of(host.value.family, host.value.bytes.data(), length);
}

Result<Prefix> ExcludableSubnet(std::string_view text, const std::vector<Prefix>& kept) {
  const Result<Prefix> parsed = Prefix::Parse(text);
  if (!parsed.err.ok()) return {{}, Error::InvalidInput("no IPv4 or IPv6 network (as 192.0.2.0/24): " + parsed.err.message())};
  const Prefix& p = parsed.value;
  if (p.length == 0) return {{}, Error::InvalidInput(p.Text() + " is every address: it would take the tunnel away")};
  for (const Prefix& k : kept) {
    if (Overlap(p, k)) {
      return {{}, Error::InvalidInput(p.Text() + " holds " + k.Text() + ", which the tunnel itself needs")};
    }
  }
  return {p, {}};
}

Result<Prefix> SubnetFromSegments(std::string_view address, std::string_view length, const std::vector<Prefix>& kept) {
  if (length.empty() || length.size() > 3 ||
      !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {{}, Error::InvalidInput("the prefix length is no number")};
  }
  return ExcludableSubnet(std::string(address) + "/" + std::string(length), kept);
}

}  // namespace quellor::split
