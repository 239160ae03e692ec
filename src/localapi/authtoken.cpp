#include "localapi/authtoken.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace quellor::localapi {

std::string Md5B64(std::string_view str) {
  std::array<unsigned char, MD5_DIGEST_LENGTH> digest{};
  unsigned int length = 0;
  EVP_Digest(str.data(), str.size(), digest.data(), &length, EVP_md5(), nullptr);
  // 15 bytes encode to exactly 20 characters without padding.
  std::array<unsigned char, 21> encoded{};
  EVP_EncodeBlock(encoded.data(), digest.data(), 15);
  return std::string(reinterpret_cast<const char*>(encoded.data()), 20);
}

Result<std::string> SystemHostname() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (gethostname(name.data(), name.size()) != 0) {
    return {{}, ErrnoError("gethostname", errno)};
  }
  name.back() = '\0';
  return {std::string(name.data()), {}};
}

Result<std::string> AuthToken(const HostnameSource& hostname) {
  Result<std::string> name = hostname();
  if (!name.err.ok()) return {{}, name.err};
  return {Md5B64(name.value), {}};
}

}  // namespace quellor::localapi
