// The access token both programs derive from the host name: the Base64 text
// of the first 15 bytes of the name's MD5 digest (20 characters, never "=").
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quellor::localapi {

std::string Md5B64(std::string_view str);

// Where the host name comes from; tests pass their own.
using HostnameSource = std::function<Result<std::string>()>;

// The kernel's host name, as gethostname(2) returns it.
Result<std::string> SystemHostname();

// Md5B64 of the host name, computed anew on every call.
Result<std::string> AuthToken(const HostnameSource& hostname = SystemHostname);

}  // namespace quellor::localapi
