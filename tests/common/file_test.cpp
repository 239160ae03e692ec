#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quellor::file {
namespace {

namespace fs = std::filesystem;

class WriteAtomicallyTest : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  testsupport::TempDir temp_{"quellor-file"};
  const std::string dir_ = temp_.path();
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

  // A file that holds no secret gets the mode asked for.
  ASSERT_TRUE(WriteAtomically(path, "public", 0644).ok());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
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

// The real calls, each noted as "Name" (with " temp" or " dir" for Sync
// and Close, by which descriptor they got) before it is made; the call
// named by failAt fails with EIO instead.
class RecordingCalls : public FileCalls {
 public:
  explicit RecordingCalls(std::string failAt = {}) : failAt_(std::move(failAt)) {}

  int MakeTemp(char* pathTemplate) override {
    if (fails("MakeTemp")) return -1;
    temp_ = FileCalls::MakeTemp(pathTemplate);
    return temp_;
  }
  int Chmod(int fd, mode_t mode) override { return fails("Chmod") ? -1 : FileCalls::Chmod(fd, mode); }
  ssize_t Write(int fd, const void* data, std::size_t size) override {
    return fails("Write") ? -1 : FileCalls::Write(fd, data, size);
  }
  int Sync(int fd) override { return fails("Sync" + which(fd)) ? -1 : FileCalls::Sync(fd); }
  int Close(int fd) override {
    const bool fail = fails("Close" + which(fd));
    const int rc = FileCalls::Close(fd);  // released even when reported failed
    if (fd == temp_) temp_ = -1;  // the number may come back for the directory
    if (fd == dir_) dir_ = -1;
    return fail ? -1 : rc;
  }
  int Rename(const char* from, const char* to) override {
    return fails("Rename") ? -1 : FileCalls::Rename(from, to);
  }
  int OpenDirectory(const char* path) override {
    if (fails("OpenDirectory")) return -1;
    dir_ = FileCalls::OpenDirectory(path);
    return dir_;
  }
  int Unlink(const char* path) override { return fails("Unlink") ? -1 : FileCalls::Unlink(path); }

  std::vector<std::string> made;

 private:
  std::string which(int fd) const { return fd == temp_ ? " temp" : fd == dir_ ? " dir" : " other"; }
  bool fails(const std::string& call) {
    made.push_back(call);
    if (call != failAt_) return false;
    errno = EIO;
    return true;
  }
  std::string failAt_;
  int temp_ = -1;
  int dir_ = -1;
};

// The data reaches the disk before the rename makes it the file, and the
// rename itself is synced through the directory: a crash leaves the old
// file or the new one, never an empty or partial one under the name.
TEST_F(WriteAtomicallyTest, SyncsTheDataBeforeTheRenameAndTheDirectoryAfterIt) {
  RecordingCalls calls;
  ASSERT_TRUE(WriteAtomically(dir_ + "/secret", "password", calls).ok());
  EXPECT_EQ(calls.made, (std::vector<std::string>{"MakeTemp", "Chmod", "Write", "Sync temp", "Close temp",
                                                  "Rename", "OpenDirectory", "Sync dir", "Close dir"}));
}

TEST_F(WriteAtomicallyTest, EachFailedStepIsReportedAndLeavesNoTemporaryCopy) {
  const std::string path = dir_ + "/secret";
  std::ofstream(path) << "old";
  const struct {
    const char* call;
    const char* reported;
  } cases[] = {
      {"Chmod", "chmod"}, {"Write", "write"}, {"Sync temp", "sync"},
      {"Close temp", "close"}, {"Rename", "rename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    RecordingCalls calls(c.call);
    const Error err = WriteAtomically(path, "new", calls);
    EXPECT_EQ(err.message(), std::string(c.reported) + " " + path + ": input/output error");
    EXPECT_EQ(entries(), std::vector<std::string>{"secret"});
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    EXPECT_EQ(content.str(), "old");
  }
}

// Staged content waits complete beside the target until it is committed;
// discarded (or dropped) it leaves the old file as it was.
TEST_F(WriteAtomicallyTest, StagedContentReplacesTheFileOnlyWhenCommitted) {
  const std::string path = dir_ + "/secret";
  auto content = [&] {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  };
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "discarded");
    std::ofstream(path) << "old";
    Result<StagedFile> staged = Stage(path, "new");
    ASSERT_TRUE(staged.err.ok());
    std::vector<std::string> names = entries();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind(".secret.", 0), 0u);
    EXPECT_EQ(content(), "old");
    if (commit) {
      EXPECT_TRUE(staged.value.Commit().ok());
    } else {
      staged.value.Discard();
    }
    EXPECT_EQ(content(), commit ? "new" : "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"secret"});
  }
  {
    Result<StagedFile> dropped = Stage(path, "newer");
    ASSERT_TRUE(dropped.err.ok());
  }
  EXPECT_EQ(content(), "new");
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

// ReadWhole shares the directory fixture: a file it reads back whole,
// binary and past one read's buffer; and each way reading fails.
TEST_F(WriteAtomicallyTest, ReadWholeReadsToTheEndOrSaysWhyNot) {
  const std::string path = dir_ + "/data";
  const std::string content = std::string("a\0b\r\n", 5) + std::string(40000, 'x');
  ASSERT_TRUE(WriteAtomically(path, content).ok());
  const Result<std::string> read = ReadWhole(path);
  ASSERT_TRUE(read.err.ok()) << read.err.message();
  EXPECT_EQ(read.value, content);
  EXPECT_EQ(ReadWhole(path, content.size()).value, content);

  const Result<std::string> tooLong = ReadWhole(path, content.size() - 1);
  EXPECT_TRUE(tooLong.err.IsInvalidInput());
  EXPECT_EQ(tooLong.err.message(), "read " + path + ": longer than " + std::to_string(content.size() - 1) + " bytes");
  EXPECT_EQ(tooLong.value, "");

  const Result<std::string> missing = ReadWhole(dir_ + "/missing");
  EXPECT_TRUE(missing.err.IsNotFound());
  EXPECT_EQ(missing.err.message(), "open " + dir_ + "/missing: no such file or directory");

  const Result<std::string> directory = ReadWhole(dir_);
  EXPECT_TRUE(directory.err.IsIOError());
  EXPECT_EQ(directory.err.message(), "read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace quellor::file
