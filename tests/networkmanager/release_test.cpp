#include "networkmanager/release.h"

#include <gtest/gtest.h>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quellor::networkmanager::Release;
using quellor::networkmanager::ReleaseFiles;

namespace {

// A scratch directory standing in for /etc.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_.osRelease = (dir_ / "os-release").string();
    files_.redhatRelease = (dir_ / "redhat-release").string();
  }

  static void write(const std::string& path, const std::optional<std::string>& content) {
    fs::remove(path);
    if (content) std::ofstream(path, std::ios::binary) << *content;
  }

  quellor::testsupport::TempDir temp_{"release_test"};
  const fs::path dir_ = temp_.path();
  ReleaseFiles files_;
};

struct Case {
  const char* what;
  std::optional<std::string> osRelease;  // nullopt: no such file
  std::optional<std::string> redhatRelease;
  std::string name, version;
  bool legacy;
};

const std::string kCentOS7 =
    "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\nVERSION_ID=\"7\"\n"
    "PRETTY_NAME=\"CentOS Linux 7 (Core)\"\n";
const std::string kUbuntu18 =
    "NAME=\"Ubuntu\"\nVERSION=\"18.04.1 LTS (Bionic Beaver)\"\nID=ubuntu\n"
    "PRETTY_NAME=\"Ubuntu 18.04.1 LTS\"\nVERSION_ID=\"18.04\"\n";

TEST_F(ReleaseTest, DetectsNameVersionAndLegacy) {
  const Case cases[] = {
      {"old CentOS, redhat file only", {}, "CentOS release 6.10 (Final)\n", "CentOS", "6.10", true},
      {"RHEL Server 6.9", {}, "Red Hat Enterprise Linux Server release 6.9 (Santiago)\n",
       "Red Hat Enterprise Linux Server", "6.9", true},
      {"RHEL Server 7.0 is not below 7", {},
       "Red Hat Enterprise Linux Server release 7.0 (Maipo)\n", "Red Hat Enterprise Linux Server",
       "7.0", false},
      {"both files: redhat wins", kCentOS7, "CentOS Linux release 7.6.1810 (Core)\n",
       "CentOS Linux", "7.6.1810", false},
      {"os-release cut at the first non-word character", "NAME=\"CentOS Linux\"\nVERSION=\"6 (Final)\"\n",
       {}, "CentOS", "6", true},
      {"ubuntu", kUbuntu18, {}, "Ubuntu", "18", false},
      {"neither file", {}, {}, "Linux", "Unknown", false},
      {"redhat line of another shape leaves os-release values", "NAME=CentOS\nVERSION=6\n",
       "CentOS 6.10 Final\n", "CentOS", "6", true},
      {"another distribution's redhat line overrides", kUbuntu18, "Fedora release 28 (Twenty Eight)\n",
       "Fedora", "28", false},
      {"unquoted values", "NAME=CentOS\nVERSION=6\n", {}, "CentOS", "6", true},
      {"6.99999999 is 7 in single precision", {}, "CentOS release 6.99999999 (x)\n", "CentOS",
       "6.99999999", false},
      {"6.9999 stays below 7", {}, "CentOS release 6.9999 (x)\n", "CentOS", "6.9999", true},
      {"versions read as floats: leading dot", {}, "CentOS release .5 (x)\n", "CentOS", ".5", true},
      {"versions read as floats: a lone dot is none", {}, "CentOS release . (x)\n", "CentOS", ".",
       false},
      {"versions read as floats: hex form", "NAME=CentOS\nVERSION=0x1p2\n", {}, "CentOS", "0x1p2",
       true},
      {"names compare case-sensitively", {}, "centos release 6 (x)\n", "centos", "6", false},
      {"the name runs to the last well-formed release", {}, "A release 5 (x) release 6 (y)\n",
       "A release 5 (x)", "6", false},
      {"a later release of another shape leaves the earlier", {}, "CentOS release 6 (x) release notes\n",
       "CentOS", "6", true},
      {"the codename runs to the last parenthesis", {}, "CentOS release 6 (a) b)\n", "CentOS", "6", true},
      {"an empty codename is none", {}, "CentOS release 6 ()\n", "Linux", "Unknown", false},
      {"no name before release", {}, " release 6 (x)\n", "Linux", "Unknown", false},
      {"a version with two dots is no number", {}, "CentOS release 6.6.1 (x)\n", "CentOS", "6.6.1",
       false},
      {"keys must be followed by '='", "PRETTY_NAME=\"CentOS 6\"\nVERSION_ID=\"6\"\nNAME =CentOS\n", {},
       "Linux", "Unknown", false},
      {"later lines overwrite earlier ones", "NAME=Debian\nVERSION=12\nNAME=CentOS\nVERSION=5\n", {},
       "CentOS", "5", true},
      {"CRLF line ends", "NAME=CentOS\r\nVERSION=6\r\n", "CentOS release 6.5 (Final)\r\n", "CentOS",
       "6.5", true},
      {"last line without newline", {}, "CentOS release 6.1 (Final)", "CentOS", "6.1", true},
      {"invalid UTF-8 is captured as it is", {}, "Cent\xffOS release 6 (x)\n", "Cent\xffOS", "6", false},
      {"a line just under 64 KiB is read past", "NAME=CentOS\n" + std::string(65535, 'x') + "\nVERSION=6\n",
       {}, "CentOS", "6", true},
      {"a 64 KiB line ends that file only",
       "NAME=CentOS\n" + std::string(65536, 'x') + "\nVERSION=6\n", "Fedora release 9 (x)\n", "Fedora",
       "9", false},
      {"a 64 KiB line keeps what came before", "NAME=CentOS\n" + std::string(65536, 'x') + "\nVERSION=6\n",
       {}, "CentOS", "Unknown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(files_.osRelease, c.osRelease);
    write(files_.redhatRelease, c.redhatRelease);
    Release r(files_);
    auto [name, version] = r.GetOSVersion();
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(r.IsOSLegacy(), c.legacy);
    auto s = r.GetOSVersionString();
    EXPECT_TRUE(s.err.ok());
    EXPECT_EQ(s.value, c.name + " - " + c.version);
  }
}

TEST_F(ReleaseTest, UnreadableFilesAreSkipped) {
  fs::create_directory(files_.osRelease);  // exists and opens, but reading fails
  write(files_.redhatRelease, "CentOS release 6 (Final)\n");
  EXPECT_EQ(Release(files_).GetOSVersion(),
            std::make_pair(std::string("CentOS"), std::string("6")));

  fs::remove(files_.osRelease);
  write(files_.osRelease, "NAME=Ubuntu\n");
  write(files_.redhatRelease, {});
  fs::create_symlink(dir_ / "missing", files_.redhatRelease);  // dangling link
  EXPECT_EQ(Release(files_).GetOSVersion(),
            std::make_pair(std::string("Ubuntu"), std::string("Unknown")));
}

TEST_F(ReleaseTest, ReadsTheFilesAnewOnEveryCall) {
  Release r(files_);
  EXPECT_FALSE(r.IsOSLegacy());
  write(files_.redhatRelease, "CentOS release 6.10 (Final)\n");
  EXPECT_TRUE(r.IsOSLegacy());
  write(files_.redhatRelease, "CentOS release 7.1 (Core)\n");
  EXPECT_FALSE(r.IsOSLegacy());
  EXPECT_EQ(r.GetOSVersionString().value, "CentOS - 7.1");
}

}  // namespace
