#include "serviceserver/properties.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quellor::serviceserver {

namespace {

Error sysError(const std::string& what, const std::string& path) {
  return Error::New(what + " " + path + ": " + std::strerror(errno));
}

// Writes all of `data` to `fd`, retrying short writes.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ServiceProperties NewServiceProperties() {
  ServiceProperties p;
  p.UseSSL = false;
  p.IP = "127.0.0.1";
  p.Port = 3747;
  return p;
}

Error ServiceProperties::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error::New("read " + path + ": " + std::strerror(errno));
  return jsonform::Read(text.str(), *this);
}

Error ServiceProperties::Save(const std::string& path) const {
  const std::string data = jsonform::Write(*this, jsonform::Layout::Indented);

  // The temporary file sits beside the target so the rename stays within
  // one file system and replaces the target in one step.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return sysError("create temporary file for", path);
  auto fail = [&](const char* what) {
    Error err = sysError(what, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // mkstemp already creates the file 0600; fchmod makes it independent of
  // the C library's choice.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  if (!writeAll(fd, data)) return fail("write");
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    Error err = sysError("close", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = sysError("rename to", path);
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<settingsapi::QuellorServer> ServiceProperties::Server() const {
  // No selection is not an error: passed on, an empty name would normally come back as
  // ServerNotFound.
  if (ServerHostname.empty()) return {};
  return UserSettings.FindServerByFQDN(ServerHostname);
}

void ServiceProperties::ResetAuth() {
  Username.clear();
  Password.clear();
  ServerHostname.clear();
  Protocol.clear();
}

}  // namespace quellor::serviceserver
