#include "commands/prompt.h"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <limits>

namespace quellor::commands {
namespace {

// Reads one byte, retrying on EINTR. 1: got one, 0: end of input, -1: error.
int readByte(int fd, char& c) {
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

Error readError() { return ErrnoError("read", errno); }

// The terminal state to put back if a signal ends the process during the
// hidden prompt. Only the signal handler and the prompt touch these.
int gEchoFd = -1;
struct termios gSavedTermios;

constexpr int kWatchedSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

extern "C" void restoreEchoAndExit(int) {
  // All three calls are async-signal-safe. The line end keeps the shell's
  // prompt off the line of "Password: ".
  ::tcsetattr(gEchoFd, TCSANOW, &gSavedTermios);
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, "\n", 1);
  ::_exit(255);
}

// Watches for the terminating signals while echo is off; restores the
// previous dispositions when it goes out of scope.
class SignalWatch {
 public:
  SignalWatch() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = restoreEchoAndExit;
    sigfillset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kWatchedSignals); ++i) {
      ::sigaction(kWatchedSignals[i], &sa, &old_[i]);
    }
  }
  ~SignalWatch() {
    for (size_t i = 0; i < std::size(kWatchedSignals); ++i) {
      ::sigaction(kWatchedSignals[i], &old_[i], nullptr);
    }
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  struct sigaction old_[std::size(kWatchedSignals)];
};

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Result<std::string> ReadLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    const int r = readByte(fd, c);
    if (r < 0) return {"", readError()};
    if (r == 0) return {"", Error::IOError("no answer (end of input)")};
    if (c == '\n') return {line, {}};
    line += c;
  }
}

Result<std::string> ReadHiddenLine(int fd, std::ostream& out) {
  struct termios saved;
  if (::tcgetattr(fd, &saved) != 0) {
    return {"", ErrnoError("cannot switch echo off", errno)};
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;

  Result<std::string> result;
  {
    // The handler must see the saved state before echo can be off.
    gSavedTermios = saved;
    gEchoFd = fd;
    SignalWatch watch;
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
      return {"", ErrnoError("cannot switch echo off", errno)};
    }
    std::string line;
    char c;
    for (;;) {
      const int r = readByte(fd, c);
      if (r < 0) {
        result.err = readError();
        break;
      }
      if (r == 0) {
        if (line.empty()) result.err = Error::IOError("no answer (end of input)");
        break;
      }
      if (c == '\n') break;
      line += c;
    }
    ::tcsetattr(fd, TCSANOW, &saved);
    if (result.err.ok()) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      result.value = std::move(line);
    }
  }
  out << '\n' << std::flush;
  return result;
}

namespace {

// Reads what is left of the current line, so that the rest of an answer
// such as "3 x" or "abc" is not left in the terminal's queue for the shell
// to run once the program has ended.
void discardRestOfLine(int fd) {
  char c;
  while (readByte(fd, c) == 1 && c != '\n') {
  }
}

Result<std::int64_t> readNumberToken(int fd, char& last, int& r) {
  char& c = last;
  do {
    r = readByte(fd, c);
    if (r < 0) return {0, readError()};
    if (r == 0) return {0, Error::IOError("no number was entered")};
  } while (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f');

  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    r = readByte(fd, c);
    if (r < 0) return {0, readError()};
    if (r == 0) return {0, Error::IOError("no number was entered")};
  }
  if (c < '0' || c > '9') return {0, Error::InvalidInput("the answer is not a number")};

  // Accumulate as a negative number so that the smallest value fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool overflow = false;
  while (r == 1 && c >= '0' && c <= '9') {
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
    r = readByte(fd, c);
  }
  if (r < 0) return {0, readError()};
  if (!negative) {
    if (value == kMin) overflow = true;
    value = -value;
  }
  if (overflow) return {0, Error::InvalidInput("the number is too large")};
  return {value, {}};
}

}  // namespace

Result<std::int64_t> ReadNumber(int fd) {
  char last = '\n';
  int r = 0;
  Result<std::int64_t> number = readNumberToken(fd, last, r);
  if (r == 1 && last != '\n') discardRestOfLine(fd);
  return number;
}

}  // namespace quellor::commands
