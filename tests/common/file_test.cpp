#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quellor::file {
namespace {

namespace fs = std::filesystem;

class WriteAtomicallyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quellor-file-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(WriteAtomicallyTest, ReplacesAWiderFileWholeWithMode0600) {
  const std::string path = dir_ + "/secret";
  std::ofstream(path) << std::string(5000, 'x');
  ::chmod(path.c_str(), 0644);

  ASSERT_TRUE(WriteAtomically(path, "short").ok());
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), "short");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"secret"});
}

TEST_F(WriteAtomicallyTest, AFailedWriteLeavesNoTemporaryCopyBehind) {
  // A directory in the target's place makes the final rename fail after
  // the secret was already written to the temporary file.
  fs::create_directories(dir_ + "/secret/keep");
  Error err = WriteAtomically(dir_ + "/secret", "password");
  EXPECT_EQ(err.message().rfind("rename " + dir_ + "/secret: ", 0), 0u) << err.message();
  EXPECT_EQ(entries(), std::vector<std::string>{"secret"});

  err = WriteAtomically(dir_ + "/missing/secret", "password");
  EXPECT_EQ(err.message(), "open " + dir_ + "/missing/secret: no such file or directory");
}

TEST_F(WriteAtomicallyTest, AnErrorBeforeReplacingKeepsTheOldFile) {
  const std::string path = dir_ + "/secret";
  std::ofstream(path) << "old";
  bool sawNew = false;
  Error err = WriteAtomically(path, "new", [&] {
    // The new content is complete beside the target, the target untouched.
    std::vector<std::string> names = entries();
    sawNew = names.size() == 2 && names[0].rfind(".secret.", 0) == 0;
    return Error::New("second file not saved");
  });
  EXPECT_TRUE(sawNew);
  EXPECT_EQ(err.message(), "second file not saved");
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"secret"});
}

TEST_F(WriteAtomicallyTest, RemoveLeftoversTakesOnlyTheWritersOwnTemporaryFiles) {
  for (const char* name : {".secret.Ab3xZ9", ".secret.000000", "secret", ".secret.Ab3xZ", ".secret.Ab3xZ9x",
                           ".secret.Ab-xZ9", ".other.Ab3xZ9", "secret.Ab3xZ9", ".secret~"}) {
    std::ofstream(dir_ + "/" + name) << "password";
  }
  fs::create_directories(dir_ + "/.secret.dirABC");
  fs::create_symlink(dir_ + "/secret", dir_ + "/.secret.linkAB");

  Result<std::vector<std::string>> removed = RemoveLeftovers(dir_ + "/secret");
  ASSERT_TRUE(removed.err.ok()) << removed.err.message();
  std::sort(removed.value.begin(), removed.value.end());
  EXPECT_EQ(removed.value, (std::vector<std::string>{".secret.000000", ".secret.Ab3xZ9"}));
  EXPECT_EQ(entries(), (std::vector<std::string>{".other.Ab3xZ9", ".secret.Ab-xZ9", ".secret.Ab3xZ",
                                                 ".secret.Ab3xZ9x", ".secret.dirABC", ".secret.linkAB",
                                                 ".secret~", "secret", "secret.Ab3xZ9"}));

  EXPECT_TRUE(RemoveLeftovers(dir_ + "/missing/secret").value.empty());
}

}  // namespace
}  // namespace quellor::file
