// The MD5 message digest (RFC 1321). Only the access token uses it, where
// it names a host rather than protects anything; a library's start-up for
// one short digest costs both programs more than the digest itself.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quellor::localapi {

using Md5Digest = std::array<std::uint8_t, 16>;

Md5Digest Md5(std::string_view data);

}  // namespace quellor::localapi
