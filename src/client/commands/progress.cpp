#include "commands/progress.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "commands/prompt.h"
#include "common/text.h"

namespace quellor::commands {
namespace {

using std::chrono::milliseconds;

// An answer quicker than this leaves the terminal as it was: no line
// flashes up and vanishes.
constexpr milliseconds kFirstDraw{100};
// The line is looked at this often; it is rewritten only when its text
// changed.
constexpr milliseconds kTick{250};

constexpr std::string_view kEraseLine = "\r\033[K";

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal gone away: nothing to tell any more
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// At most `columns` - 1 characters of `line`, so that it never wraps and
// one carriage return always reaches its start.
std::string fitted(const std::string& line, int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return line;
  std::size_t chars = 0, pos = 0;
  for (std::size_t len = 0; pos < line.size(); pos += len) {
    if (++chars > static_cast<std::size_t>(size.ws_col) - 1) break;
    text::DecodeRune(line, pos, len);
  }
  return line.substr(0, pos);
}

int millisUntil(Progress::Clock::time_point t) {
  const auto left = std::chrono::ceil<milliseconds>(t - Progress::Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Progress::Progress(int fd) : fd_(fd), terminal_(IsTerminal(fd)) {}

Progress::~Progress() { Stop(); }

void Progress::Start(std::string what) {
  Stop();
  started_ = Clock::now();
  Phase(std::move(what));
  if (!terminal_) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no line then; the work goes on
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  stopping_ = false;
  drawer_ = std::thread([this] { drawUntilStopped(); });
}

void Progress::Phase(std::string what) {
  {
    MutexLock lock(mu_);
    // A value from outside (a server name) can neither break the line nor
    // move the cursor.
    what_ = text::Loggable(what);
  }
  wake();
}

std::chrono::milliseconds Progress::Stop() {
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started_);
  if (drawer_.joinable()) {
    stopping_ = true;
    wake();
    drawer_.join();
    ::close(wakeRead_);
    ::close(wakeWrite_);
    wakeRead_ = wakeWrite_ = -1;
  }
  return took;
}

void Progress::Tell(std::string_view line) const {
  if (terminal_) writeAll(fd_, text::Loggable(line) + "\n");
}

void Progress::wake() const {
  if (wakeWrite_ >= 0) (void)!::write(wakeWrite_, "", 1);
}

void Progress::drawUntilStopped() {
  std::string drawn;
  while (true) {
    const Clock::time_point next = drawn.empty() ? started_ + kFirstDraw : Clock::now() + kTick;
    pollfd p{wakeRead_, POLLIN, 0};
    if (::poll(&p, 1, millisUntil(next)) > 0) {
      char drained[64];
      while (::read(wakeRead_, drained, sizeof drained) > 0) {
      }
    }
    if (stopping_) break;
    const auto waited = Clock::now() - started_;
    if (waited < kFirstDraw) continue;
    std::string line;
    {
      MutexLock lock(mu_);
      line = what_;
    }
    line += "\u2026 " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) + " s";
    if (line != drawn) {
      writeAll(fd_, std::string(kEraseLine) + fitted(line, fd_));
      drawn = std::move(line);
    }
  }
  if (!drawn.empty()) writeAll(fd_, kEraseLine);
}

std::string Seconds(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

}  // namespace quellor::commands
