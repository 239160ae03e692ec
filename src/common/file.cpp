#include "common/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quellor::file {

Error WriteAtomically(const std::string& path, std::string_view data) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Hidden, so a directory scanner (NetworkManager's) skips it; beside the
  // target, so the rename stays within one file system.
  std::string tmp = (slash == std::string::npos ? "" : dir) + "." + name + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  auto fail = [&](const char* op, bool open) {
    Error err = ErrnoError(std::string(op) + " " + path, errno);
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // mkostemp creates the file 0600 already; fchmod keeps that independent
  // of the C library's choice.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", true);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", true);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", true);
  if (::close(fd) != 0) return fail("close", false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", false);
  // Make the rename itself durable.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace quellor::file
