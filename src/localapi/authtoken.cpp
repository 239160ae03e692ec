/*
 * Makes the token in one pass: AuthToken asks the given source for the host name, hands on its
 * error if it fails, and otherwise lets Md5B64 hash and encode the name.
 */
#include "localapi/authtoken.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "localapi/md5.h"

namespace quellor::localapi {

std::string Md5B64(std::string_view str) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const Md5Digest digest = Md5(str);
  // 15 bytes are five groups of three: exactly 20 characters, never "=".
  std::string out;
  out.reserve(20);
  for (size_t i = 0; i < 15; i += 3) {
    // Three bytes make 24 bits, read six at a time from the top: 4D 61 6E gives 19, 22, 5 and 46,
    // which is "TWFu".
    const std::uint32_t group = std::uint32_t{digest[i]} << 16 | std::uint32_t{digest[i + 1]} << 8 | digest[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 0x3F];
  }
  return out;
}

Result<std::string> SystemHostname() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (gethostname(name.data(), name.size()) != 0) {
    return {{}, ErrnoError("gethostname", errno)};
  }
  // gethostname may leave a name it cut short without a closing NUL, and the string below is read
  // up to one.
  name.back() = '\0';
  return {std::string(name.data()), {}};
}

Result<std::string> AuthToken(const HostnameSource& hostname) {
  Result<std::string> name = hostname();
  if (!name.err.ok()) return {{}, name.err};
  return {Md5B64(name.value), {}};
}

}  // namespace quellor::localapi
