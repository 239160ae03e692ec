// The saved target: its file as written, and how a start after a boot is
// told from a restart of the service alone.
#include "supervisor/target_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quellor::supervisor {
namespace {

namespace fs = std::filesystem;

class TargetFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/quellor-target-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/target.json";
    bootId_ = dir_ + "/boot_id";
    boot("5f0c1a2e-0000-4000-8000-000000000001");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the file's content. The id ends in a newline, which must not show up in the saved
  // BootId.
  void boot(const std::string& id) { std::ofstream(bootId_) << id << "\n"; }
  std::string read() {
    std::stringstream s;
    s << std::ifstream(path_).rdbuf();
    return s.str();
  }

  std::string dir_, path_, bootId_;
};

TEST_F(TargetFileTest, KeepsTheTargetAndTellsTheFirstStartOfEachBoot) {
  // Load also records the current boot id in the file. That is why the second Load, on another
  // TargetFile object, no longer reports a boot.
  TargetFile::Loaded first = TargetFile(path_, bootId_).Load();
  EXPECT_TRUE(first.err.ok()) << first.err.message();
  EXPECT_TRUE(first.boot);
  EXPECT_EQ(first.target, Target{});

  TargetFile file(path_, bootId_);
  const TargetFile::Loaded restart = file.Load();
  EXPECT_FALSE(restart.boot);
  ASSERT_TRUE(file.Save(Target{true, "ams.example", "openvpn256"}).ok());
  EXPECT_EQ(read(), R"({
    "Target": {
        "Connected": true,
        "ServerHostname": "ams.example",
        "Protocol": "openvpn256"
    },
    "BootId": "5f0c1a2e-0000-4000-8000-000000000001"
})");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so those have to be clear
  // as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  boot("5f0c1a2e-0000-4000-8000-000000000002");
  const TargetFile::Loaded next = TargetFile(path_, bootId_).Load();
  // The stored id ends in 1 and the current one in 2, so this is a new boot; the saved target is
  // kept across it.
  EXPECT_TRUE(next.boot);
  EXPECT_EQ(next.target, (Target{true, "ams.example", "openvpn256"}));
  EXPECT_FALSE(TargetFile(path_, bootId_).Load().boot);
}

TEST_F(TargetFileTest, AnUnreadableFileIsNoTargetAndAnUnreadableBootIdNoBoot) {
  // The JSON breaks off in the middle of a value, as a partly written file would.
  std::ofstream(path_) << "{\"Target\": {\"Connected\": tru";
  const TargetFile::Loaded broken = TargetFile(path_, bootId_).Load();
  EXPECT_TRUE(broken.err.IsInvalidInput());
  EXPECT_EQ(broken.target, Target{});
  // With no stored id to compare, the start counts as the first of its boot.
  EXPECT_TRUE(broken.boot);
  // Written anew for this boot.
  EXPECT_TRUE(TargetFile(path_, bootId_).Load().err.ok());

  fs::remove(bootId_);
  // Without a target file a start would count as a boot, as in the test above. With the boot id
  // gone too, the answer is no boot, which keeps auto-connect from acting on a guess. Neither
  // missing file is an error.
  fs::remove(path_);
  const TargetFile::Loaded unknown = TargetFile(path_, bootId_).Load();
  EXPECT_FALSE(unknown.boot);
  EXPECT_TRUE(unknown.err.ok());
}

}  // namespace
}  // namespace quellor::supervisor
