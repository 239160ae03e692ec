#include "common/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

FileCalls& SystemFileCalls() {
  static FileCalls system;
  return system;
}

Error WriteAtomically(const std::string& path, std::string_view data, FileCalls& calls) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Hidden, so a directory scanner (NetworkManager's) skips it; beside the
  // target, so the rename stays within one file system.
  std::string tmp = (slash == std::string::npos ? "" : dir) + "." + name + ".XXXXXX";
  const int fd = calls.MakeTemp(tmp.data());
  if (fd < 0) return ErrnoError("open " + path, errno);
  auto fail = [&](const char* op, bool open) {
    Error err = ErrnoError(std::string(op) + " " + path, errno);
    if (open) calls.Close(fd);
    calls.Unlink(tmp.c_str());
    return err;
  };
  // mkostemp creates the file 0600 already; fchmod keeps that independent
  // of the C library's choice.
  if (calls.Chmod(fd, 0600) != 0) return fail("chmod", true);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = calls.Write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", true);
    }
    done += static_cast<size_t>(n);
  }
  if (calls.Sync(fd) != 0) return fail("sync", true);
  if (calls.Close(fd) != 0) return fail("close", false);
  if (calls.Rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", false);
  // Make the rename itself durable.
  const int dirFd = calls.OpenDirectory(dir.c_str());
  if (dirFd >= 0) {
    calls.Sync(dirFd);
    calls.Close(dirFd);
  }
  return {};
}

}  // namespace quellor::file
