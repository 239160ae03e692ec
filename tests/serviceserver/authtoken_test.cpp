/*
 * Pins how a host name becomes the service token: Md5B64 encodes a shortened MD5 digest, and
 * AuthToken applies it to the name its source returns.
 */
#include "serviceserver/authtoken.h"

#include <gtest/gtest.h>

namespace quellor::serviceserver {
namespace {

TEST(AuthTokenTest, Md5B64KeepsFifteenDigestBytes) {
  // MD5("") = d41d8cd98f00b204e9800998ecf8427e; the last byte is dropped.
  EXPECT_EQ(Md5B64(""), "1B2M2Y8AsgTpgAmY7PhC");
  // Fifteen bytes are five groups of three, each giving four Base64 characters: 20 in all, without
  // padding.
  EXPECT_EQ(Md5B64("localhost").size(), 20u);
  EXPECT_EQ(Md5B64("host-a"), Md5B64("host-a"));
  EXPECT_NE(Md5B64("host-a"), Md5B64("host-b"));
}

TEST(AuthTokenTest, TokenFollowsTheHostNameSource) {
  const auto token = AuthToken([] { return Result<std::string>{"vpnbox", {}}; });
  EXPECT_FALSE(token.err);
  EXPECT_EQ(token.value, Md5B64("vpnbox"));

  // A failed source passes on its error and yields no token, not the hash of an empty name.
  const auto failed = AuthToken([] { return Result<std::string>{{}, Error::New("no name")}; });
  EXPECT_EQ(failed.err.message(), "no name");
  EXPECT_EQ(failed.value, "");
}

}  // namespace
}  // namespace quellor::serviceserver
