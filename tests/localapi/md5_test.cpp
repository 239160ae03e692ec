#include "localapi/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace quellor::localapi {
namespace {

std::string hex(const Md5Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// The test suite of RFC 1321, appendix A.5.
TEST(Md5Test, RfcTestSuite) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [input, digest] : cases) EXPECT_EQ(hex(Md5(input)), digest) << input;
}

// Every length around the padding's edges (55/56/64 bytes and their
// multiples), with every byte value, against a second implementation.
TEST(Md5Test, AgreesWithTheSystemLibraryAcrossBlockEdges) {
  std::string input;
  for (size_t length = 0; length <= 300; ++length) {
    Md5Digest want{};
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), want.data(), &size, EVP_md5(), nullptr);
    ASSERT_EQ(Md5(input), want) << "length " << length;
    input += static_cast<char>(length * 37 + 11);
  }
}

}  // namespace
}  // namespace quellor::localapi
