// The release parser on any pair of distribution files: the input up to its
// first NUL byte is /etc/os-release, the rest /etc/redhat-release (absent
// when the input has no NUL).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "networkmanager/release.h"

namespace {

// Set once at start-up, then reused by every input and by the exit handler.
std::string dir;

// Replaces the whole file, so nothing of a longer earlier input remains. Empty text still creates
// the file. A failed write aborts, because the parser would otherwise be tested on the wrong
// bytes.
void WriteWhole(const std::string& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
  std::fclose(f);
}

void RemoveDir() {
  ::unlink((dir + "/os-release").c_str());
  ::unlink((dir + "/redhat-release").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/quellor-fuzz-release-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir = tmpl;
  // Registered after the global string was constructed, so the handler runs before that string is
  // destroyed.
  std::atexit(RemoveDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const quellor::networkmanager::ReleaseFiles files{dir + "/os-release", dir + "/redhat-release"};
  WriteWhole(files.osRelease, input.substr(0, nul));
  if (nul == std::string_view::npos) {
    ::unlink(files.redhatRelease.c_str());
  } else {
    WriteWhole(files.redhatRelease, input.substr(nul + 1));
  }

  const quellor::networkmanager::Release release(files);
  const auto [name, version] = release.GetOSVersion();
  const auto described = release.GetOSVersionString();
  if (!described.err.ok() || described.value != name + " - " + version) {
    std::fprintf(stderr, "description \"%s\" is not \"%s - %s\"\n", described.value.c_str(),
                 name.c_str(), version.c_str());
    std::abort();
  }
  (void)release.IsOSLegacy();
  return 0;
}
