#include "common/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace quellor::file {

int FileCalls::MakeTemp(char* pathTemplate) { return ::mkostemp(pathTemplate, O_CLOEXEC); }
int FileCalls::Chmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
ssize_t FileCalls::Write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int FileCalls::Sync(int fd) { return ::fsync(fd); }
int FileCalls::Close(int fd) { return ::close(fd); }
int FileCalls::Rename(const char* from, const char* to) { return ::rename(from, to); }
int FileCalls::OpenDirectory(const char* path) {
  return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}
int FileCalls::Unlink(const char* path) { return ::unlink(path); }
int FileCalls::Lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
ssize_t FileCalls::ReadLink(const char* path, char* buffer, std::size_t size) {
  return ::readlink(path, buffer, size);
}
Result<std::string> FileCalls::ReadWhole(const std::string& path, std::size_t limit) {
  return file::ReadWhole(path, limit);
}

FileCalls& SystemFileCalls() {
  static FileCalls system;
  return system;
}

namespace {

// The temporary files of a target: hidden, so a directory scanner
// (NetworkManager's) skips them; beside the target, so the rename stays
// within one file system. mkostemp fills the six X with [A-Za-z0-9].
constexpr std::string_view kTemporarySuffix = ".XXXXXX";

struct Place {
  std::string dir;   // "." or the directory with its slash
  std::string name;  // the target's own name
  std::string temporaryPrefix() const { return "." + name; }
};

// Splits after the last slash: "/etc/a.conf" gives "/etc/" and "a.conf", while a bare "a.conf"
// gives "." and "a.conf".
Place placeOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// For the target "a.conf", ".a.conf.Ab12Cd" matches: 7 characters of prefix, then a dot and six
// letters or digits. The length test comes first, so the indexing after it stays within the entry.
bool isTemporaryOf(const Place& place, std::string_view entry) {
  const std::string prefix = place.temporaryPrefix();
  if (entry.size() != prefix.size() + kTemporarySuffix.size()) return false;
  if (entry.substr(0, prefix.size()) != prefix || entry[prefix.size()] != '.') return false;
  for (char c : entry.substr(prefix.size() + 1)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

Result<std::string> ReadWhole(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, ErrnoError("open " + path, errno)};
  Result<std::string> content = ReadAll(fd, path, limit);
  ::close(fd);
  return content;
}

Result<std::string> ReadAll(int fd, const std::string& name, std::size_t limit) {
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, ErrnoError("read " + name, errno)};
    }
    // The content never grows past limit, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, 2 more are accepted and 3 are refused.
    if (static_cast<std::size_t>(n) > limit - content.size()) {
      return {{}, Error::InvalidInput("read " + name + ": longer than " + std::to_string(limit) + " bytes")};
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  return {std::move(content), {}};
}

Result<StagedFile> Stage(const std::string& path, std::string_view data, FileCalls& calls) {
  return Stage(path, data, 0600, calls);
}

Result<StagedFile> Stage(const std::string& path, std::string_view data, mode_t mode, FileCalls& calls) {
  const Place place = placeOf(path);
  const std::string& dir = place.dir;
  std::string tmp = (dir == "." ? "" : dir) + place.temporaryPrefix() + std::string(kTemporarySuffix);
  // The call replaces the X characters inside tmp, so from here on tmp holds the real file name.
  const int fd = calls.MakeTemp(tmp.data());
  if (fd < 0) return {{}, ErrnoError("open " + path, errno)};
  auto fail = [&](const char* op, bool open) -> Result<StagedFile> {
    // The error is built first, because the close and unlink calls below may change errno.
    Error err = ErrnoError(std::string(op) + " " + path, errno);
    if (open) calls.Close(fd);
    calls.Unlink(tmp.c_str());
    return {{}, std::move(err)};
  };
  // mkostemp creates the file 0600 already; fchmod keeps that independent
  // of the C library's choice.
  if (calls.Chmod(fd, mode) != 0) return fail("chmod", true);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = calls.Write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", true);
    }
    // A write may take only part of the data, so the next round continues after the bytes already
    // accepted.
    done += static_cast<size_t>(n);
  }
  // The content must be on disk before Commit renames it; otherwise a crash could leave the
  // target's name on incomplete data.
  if (calls.Sync(fd) != 0) return fail("sync", true);
  // The descriptor is not closed a second time after a failed close, as its number may already
  // belong to another file.
  if (calls.Close(fd) != 0) return fail("close", false);
  return {StagedFile(path, std::move(tmp), calls), {}};
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, {})), calls_(other.calls_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // Deletes the temporary file this object still holds, which would otherwise stay on disk once
    // its name is overwritten.
    Discard();
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, {});
    calls_ = other.calls_;
  }
  return *this;
}

Error StagedFile::Commit() {
  if (temporary_.empty()) return Error::Internal("commit " + path_ + ": nothing staged");
  // An empty temporary_ means nothing is staged. Clearing it before the rename makes a second
  // Commit an error and a later Discard a no-op, whether or not the rename works.
  const std::string tmp = std::exchange(temporary_, {});
  if (calls_->Rename(tmp.c_str(), path_.c_str()) != 0) {
    Error err = ErrnoError("rename " + path_, errno);
    calls_->Unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  const int dirFd = calls_->OpenDirectory(placeOf(path_).dir.c_str());
  // The target is already replaced here, so a failure to open or sync the directory does not make
  // Commit fail.
  if (dirFd >= 0) {
    calls_->Sync(dirFd);
    calls_->Close(dirFd);
  }
  return {};
}

void StagedFile::Discard() {
  if (temporary_.empty()) return;
  calls_->Unlink(temporary_.c_str());
  temporary_.clear();
}

Error WriteAtomically(const std::string& path, std::string_view data, FileCalls& calls) {
  return WriteAtomically(path, data, 0600, calls);
}

Error WriteAtomically(const std::string& path, std::string_view data, mode_t mode, FileCalls& calls) {
  Result<StagedFile> staged = Stage(path, data, mode, calls);
  if (!staged.err.ok()) return staged.err;
  return staged.value.Commit();
}

// Must not run while a staged file for the same path awaits Commit: its name matches too, and
// deleting it would make the rename fail.
Result<std::vector<std::string>> RemoveLeftovers(const std::string& path) {
  const Place place = placeOf(path);
  Result<std::vector<std::string>> result;
  DIR* dir = ::opendir(place.dir.c_str());
  if (dir == nullptr) {
    // No directory, no leftovers.
    if (errno != ENOENT) result.err = ErrnoError("open " + place.dir, errno);
    return result;
  }
  const int dirFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!isTemporaryOf(place, entry->d_name)) continue;
    struct stat st {};
    // Only our own kind of file: a link or a directory of that name stays.
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dirFd, entry->d_name, 0) == 0) {
      result.value.emplace_back(entry->d_name);
    } else if (result.err.ok()) {
      // One failed removal does not stop the scan, so the result can hold both removed names and
      // the first error.
      result.err = ErrnoError("remove " + place.dir + entry->d_name, errno);
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace quellor::file
