#include "networkmanager/reservedports.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "common/file.h"

namespace quellor::networkmanager {

namespace {

// The kernel's list is one line; anything far longer is not that file.
constexpr std::size_t kListLimit = 64 * 1024;

bool parsePort(std::string_view text, long& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// True when the entry ("N" or "N-M") names or spans `port`.
bool covers(std::string_view entry, int port) {
  const auto dash = entry.find('-');
  long low = 0;
  long high = 0;
  if (dash == std::string_view::npos) {
    if (!parsePort(entry, low)) return false;
    high = low;
  } else if (!parsePort(entry.substr(0, dash), low) || !parsePort(entry.substr(dash + 1), high)) {
    return false;
  }
  return low <= port && port <= high;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string WithReservedPort(std::string_view list, int port) {
  list = trim(list);
  for (std::string_view rest = list; !rest.empty();) {
    const auto comma = rest.find(',');
    if (covers(trim(rest.substr(0, comma)), port)) return std::string(list);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  std::string out(list);
  if (!out.empty()) out += ',';
  out += std::to_string(port);
  return out;
}

Error ReserveLocalPort(int port, const std::string& path) {
  const std::string context = "cannot reserve port " + std::to_string(port);
  Result<std::string> list = file::ReadWhole(path, kListLimit);
  if (!list.err.ok()) {
    const std::string message = context + ": " + list.err.message();
    return list.err.IsNotFound() ? Error::NotFound(message) : Error::IOError(message);
  }
  const std::string wanted = WithReservedPort(list.value, port);
  if (wanted == trim(list.value)) return {};
  const std::string writeContext = context + ": write " + path;
  const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) return ErrnoError(writeContext, errno);
  const std::string line = wanted + "\n";
  const ssize_t written = ::write(out, line.data(), line.size());
  const int writeErrno = errno;
  ::close(out);
  if (written < 0) return ErrnoError(writeContext, writeErrno);
  if (static_cast<std::size_t>(written) != line.size()) return Error::IOError(writeContext + ": short write");
  return {};
}

}  // namespace quellor::networkmanager
