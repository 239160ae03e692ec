// Distribution and release detection from /etc/os-release and
// /etc/redhat-release, read anew on every call.
#pragma once

#include <string>
#include <utility>

#include "common/error.h"

namespace quellor::sysutils {

struct ReleaseFiles {
  std::string osRelease = "/etc/os-release";
  std::string redhatRelease = "/etc/redhat-release";
};

class Release {
 public:
  explicit Release(ReleaseFiles files = {});
  std::pair<std::string, std::string> GetOSVersion() const;  // name, version
  Result<std::string> GetOSVersionString() const;
  bool IsOSLegacy() const;

 private:
  ReleaseFiles files_;
};

}  // namespace quellor::sysutils
