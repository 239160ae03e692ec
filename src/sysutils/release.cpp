// Interim implementation so that the connection manager links; the full
// module replaces this file.
#include "sysutils/release.h"

#include <re2/re2.h>

#include <charconv>
#include <fstream>

namespace quellor::sysutils {
namespace {

const RE2& osNameVersionRegex() {
  static const RE2 re(R"re(^(NAME|VERSION)="?(\w+)"?)re");
  return re;
}
const RE2& osRHNameVersionRegex() {
  static const RE2 re(R"re(^(.+) release ([0-9.]+) \((.+)\))re");
  return re;
}

}  // namespace

Release::Release(ReleaseFiles files) : files_(std::move(files)) {}

std::pair<std::string, std::string> Release::GetOSVersion() const {
  std::string name = "Linux", version = "Unknown";
  std::ifstream os(files_.osRelease);
  for (std::string line; std::getline(os, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string key, value;
    if (RE2::PartialMatch(line, osNameVersionRegex(), &key, &value)) (key == "NAME" ? name : version) = value;
  }
  std::ifstream rh(files_.redhatRelease);
  for (std::string line; std::getline(rh, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string n, v;
    if (RE2::PartialMatch(line, osRHNameVersionRegex(), &n, &v)) {
      name = n;
      version = v;
    }
  }
  return {name, version};
}

Result<std::string> Release::GetOSVersionString() const {
  auto [name, version] = GetOSVersion();
  return {name + " - " + version, {}};
}

bool Release::IsOSLegacy() const {
  auto [name, version] = GetOSVersion();
  float number = 0;
  auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), number);
  if (ec != std::errc() || end != version.data() + version.size()) return false;
  return (name == "CentOS" || name == "Red Hat Enterprise Linux Server") && number < 7;
}

}  // namespace quellor::sysutils
