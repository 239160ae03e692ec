// Which Linux distribution and release the service runs on: the name and
// version found in the distribution files, the "%s - %s" description sent
// to the account API, and whether the host needs the older nmcli dialect
// and the legacy profile templates (CentOS and RHEL Server below 7).
//
// Nothing is cached: every call reads both files again.
#pragma once

#include <string>
#include <utility>

#include "common/error.h"

namespace quellor::networkmanager {

// Locations of the distribution files; tests point them elsewhere.
struct ReleaseFiles {
  std::string osRelease = "/etc/os-release";
  std::string redhatRelease = "/etc/redhat-release";
};

class Release {
 public:
  explicit Release(ReleaseFiles files = {});

  // (name, version); "Linux" and "Unknown" when the files tell nothing.
  // Values from the redhat-release file win over those from os-release.
  std::pair<std::string, std::string> GetOSVersion() const;

  // "name - version"; the error is always empty.
  Result<std::string> GetOSVersionString() const;

  // True on CentOS or "Red Hat Enterprise Linux Server" when the version,
  // read as a 32-bit float, is below 7.
  bool IsOSLegacy() const;

 private:
  ReleaseFiles files_;
};

}  // namespace quellor::networkmanager
