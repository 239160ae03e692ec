// IP networks as values: an IPv4 or IPv6 address and the length of its
// prefix, parsed from text or taken from the kernel, and written back in
// the one canonical form (what inet_ntop and nft print). Whatever reaches
// a firewall rule or a log line is this rewritten form, never the text it
// was read from.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quellor::hostnet {

enum class Family : std::uint8_t { V4, V6 };

struct Prefix {
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};  // the network, host bits zero; IPv4 in the first four
  int length = 0;                        // 0..32 or 0..128

  // "192.0.2.0/24", "2001:db8::/32", or a bare address, which is a prefix
  // of full length. Host bits that are set are an error: such text names a
  // host and a network at once.
  static Result<Prefix> Parse(std::string_view text);
  // The network of `length` bits around the address at `address` (4 or 16
  // bytes as the family says), host bits cleared.
  static Prefix Of(Family family, const void* address, int length);

  int Bits() const { return family == Family::V4 ? 32 : 128; }
  bool IsAddress() const { return length == Bits(); }
  bool Contains(const Prefix& other) const;
  // "192.0.2.0/24"; an address of full length without "/32" or "/128".
  std::string Text() const;

  friend auto operator<=>(const Prefix&, const Prefix&) = default;
};

// `prefixes` sorted (IPv4 first, then by address) with every prefix that
// lies inside another left out, so that no two of them overlap.
std::vector<Prefix> Merged(std::vector<Prefix> prefixes);

}  // namespace quellor::hostnet
