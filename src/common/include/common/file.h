// Whole-file reads, and whole-file writes. Writes go through a hidden
// temporary file in the same directory, synced and renamed over the
// target, so a reader sees the old or the new file and never a part, and
// the result has the mode asked for whatever the old file's bits were:
// 0600 unless said otherwise, as for the files that hold secrets (the
// properties file, the connection profile).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quellor::file {

// The system calls WriteAtomically makes, and the look-ups and reads of
// the files it writes. They are virtual so that a test can see their order
// (the data must be on disk before the rename makes it the file) or make
// one of them fail; each returns what the system call returns and leaves
// errno as it does.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int MakeTemp(char* pathTemplate);  // mkostemp with O_CLOEXEC
  virtual int Chmod(int fd, mode_t mode);
  virtual ssize_t Write(int fd, const void* data, std::size_t size);
  virtual int Sync(int fd);
  virtual int Close(int fd);
  virtual int Rename(const char* from, const char* to);
  virtual int OpenDirectory(const char* path);
  virtual int Unlink(const char* path);
  virtual int Lstat(const char* path, struct stat* st);
  virtual ssize_t ReadLink(const char* path, char* buffer, std::size_t size);
  // ReadWhole below.
  virtual Result<std::string> ReadWhole(const std::string& path, std::size_t limit);
};

// The real system calls.
FileCalls& SystemFileCalls();

// No bound on what ReadWhole reads.
inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The content of the file at `path`, read to its end. Errors: "open PATH:
// ..." (not found when it does not exist), "read PATH: ...", and, for a
// file longer than `limit` bytes, the invalid input "read PATH: longer than
// N bytes", so that a file that never ends (a link to a device) cannot
// take the memory.
Result<std::string> ReadWhole(const std::string& path, std::size_t limit = kNoLimit);

// The same for a descriptor that is already open (standard input), read to
// its end and left open; `name` stands for the path in the errors.
Result<std::string> ReadAll(int fd, const std::string& name, std::size_t limit = kNoLimit);

// Removes the temporary files WriteAtomically(path, ...) leaves behind when
// the process dies before the rename (only names of exactly that pattern,
// only regular files); gives the names removed and the first error.
Result<std::vector<std::string>> RemoveLeftovers(const std::string& path);

// New content for a file, written whole beside it (a hidden temporary
// file, synced) and not yet in its place. Commit puts it in place; Discard,
// or the end of the object, removes it and leaves the file as it was. So a
// second file can be saved between the two and the pair change together.
class StagedFile {
 public:
  StagedFile() = default;  // nothing staged
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  ~StagedFile() { Discard(); }

  // Renames the new content over the file and syncs the directory, so the
  // rename itself survives a crash. Nothing is staged afterwards.
  Error Commit();
  // Removes the new content; quiet when nothing is staged.
  void Discard();

 private:
  friend Result<StagedFile> Stage(const std::string& path, std::string_view data, mode_t mode, FileCalls& calls);
  StagedFile(std::string path, std::string temporary, FileCalls& calls)
      : path_(std::move(path)), temporary_(std::move(temporary)), calls_(&calls) {}

  std::string path_;
  std::string temporary_;  // empty: nothing staged
  FileCalls* calls_ = nullptr;
};

// Writes `data` beside `path` for a later Commit; the file at `path` is not
// touched. Errors name the failed step: "write PATH: ...".
Result<StagedFile> Stage(const std::string& path, std::string_view data, FileCalls& calls = SystemFileCalls());
// The same with the mode `mode`, for a file that holds no secret.
Result<StagedFile> Stage(const std::string& path, std::string_view data, mode_t mode,
                         FileCalls& calls = SystemFileCalls());

// Stage, then Commit.
Error WriteAtomically(const std::string& path, std::string_view data, FileCalls& calls = SystemFileCalls());
Error WriteAtomically(const std::string& path, std::string_view data, mode_t mode,
                      FileCalls& calls = SystemFileCalls());

}  // namespace quellor::file
