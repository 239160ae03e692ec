#include "common/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quellor::file {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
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

Place placeOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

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

Error WriteAtomically(const std::string& path, std::string_view data,
                      const std::function<Error()>& beforeReplace) {
  const Place place = placeOf(path);
  const std::string& dir = place.dir;
  std::string tmp = (dir == "." ? "" : dir) + place.temporaryPrefix() + std::string(kTemporarySuffix);
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error::New("open " + path + ": " + ErrnoText(errno));
  auto fail = [&](const char* op, bool open) {
    Error err = Error::New(std::string(op) + " " + path + ": " + ErrnoText(errno));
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
  if (beforeReplace) {
    if (Error err = beforeReplace()) {
      ::unlink(tmp.c_str());
      return err;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", false);
  // Make the rename itself durable.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

Result<std::vector<std::string>> RemoveLeftovers(const std::string& path) {
  const Place place = placeOf(path);
  Result<std::vector<std::string>> result;
  DIR* dir = ::opendir(place.dir.c_str());
  if (dir == nullptr) {
    // No directory, no leftovers.
    if (errno != ENOENT) result.err = Error::New("open " + place.dir + ": " + ErrnoText(errno));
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
    } else if (!result.err) {
      result.err = Error::New("remove " + place.dir + entry->d_name + ": " + ErrnoText(errno));
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace quellor::file
