/*
 * Reads, compares and prints IP networks and drops those covered by others. Of brings an address
 * to its network form by clearing the host bits; Parse and Contains both build on it, comparing
 * its result with the prefix at hand.
 */
#include "hostnet/prefix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quellor::hostnet {

Result<Prefix> Prefix::Parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  Prefix p;
  if (::inet_pton(AF_INET, address.c_str(), p.bytes.data()) == 1) {
    p.family = Family::V4;
  } else if (::inet_pton(AF_INET6, address.c_str(), p.bytes.data()) == 1) {
    p.family = Family::V6;
  } else {
    return {{}, Error::InvalidInput("not an IP address")};
  }
  p.length = p.Bits();
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const char* end = digits.data() + digits.size();
    const auto [last, ec] = std::from_chars(digits.data(), end, p.length);
    // The whole rest must be digits that from_chars consumed: "24x" leaves last short of end and
    // is refused.
    if (digits.empty() || digits.size() > 3 || ec != std::errc() || last != end || p.length > p.Bits()) {
      return {{}, Error::InvalidInput("not a prefix length")};
    }
  }
  if (Of(p.family, p.bytes.data(), p.length) != p) return {{}, Error::InvalidInput("host bits set in a network")};
  return {p, {}};
}

// The address must hold 4 bytes for V4 and 16 for V6, in network order.
Prefix Prefix::Of(Family family, const void* address, int length) {
  Prefix p;
  p.family = family;
  p.length = std::clamp(length, 0, p.Bits());
  std::memcpy(p.bytes.data(), address, static_cast<std::size_t>(p.Bits() / 8));
  for (int bit = p.length; bit < p.Bits(); ++bit) {
    // Bits count from the top of each byte: bit 20 is in byte 2 under the mask 0x08.
    p.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return p;
}

// Cuts the other address to this length and compares; a prefix contains itself.
bool Prefix::Contains(const Prefix& other) const {
  return family == other.family && length <= other.length && Of(family, other.bytes.data(), length) == *this;
}

std::string Prefix::Text() const {
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return IsAddress() ? std::string(text) : std::string(text) + "/" + std::to_string(length);
}

std::vector<Prefix> Merged(std::vector<Prefix> prefixes) {
  // Sorted by family, address, then length, a prefix comes right after the
  // wider one that holds it, or after another that lies in that one.
  std::sort(prefixes.begin(), prefixes.end());
  std::vector<Prefix> out;
  for (const Prefix& p : prefixes) {
    if (out.empty() || !out.back().Contains(p)) out.push_back(p);
  }
  return out;
}

}  // namespace quellor::hostnet
