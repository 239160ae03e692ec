#include "commands/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "commands/prompt.h"

namespace quellor::commands {
namespace {

// What the handler writes, made ready beforehand: the handler may only make
// async-signal-safe calls. Two buffers, so that Say never changes the one
// a handler may be writing.
struct Message {
  char text[288];
  std::size_t size;
};
Message messages[2];
std::atomic<int> current{-1};  // the buffer in force; -1: none
int noticeFd = -1;
struct sigaction earlierHandling {};

void onInterrupt(int) {
  const int at = current.load();
  if (at >= 0) {
    const char* p = messages[at].text;
    std::size_t left = messages[at].size;
    while (left > 0) {
      const ssize_t n = ::write(noticeFd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  ::_exit(kInterruptedStatus);
}

void prepare(int slot, int fd, std::string_view notice) {
  constexpr std::string_view kErase = "\r\033[K";
  Message& m = messages[slot];
  m.size = 0;
  if (IsTerminal(fd)) {
    std::memcpy(m.text, kErase.data(), kErase.size());
    m.size = kErase.size();
  }
  const std::size_t n = std::min<std::size_t>(notice.size(), 255);
  std::memcpy(m.text + m.size, notice.data(), n);
  m.size += n;
  m.text[m.size++] = '\n';
}

}  // namespace

InterruptNotice::InterruptNotice(int fd, std::string_view notice) {
  noticeFd = fd;
  prepare(0, fd, notice);
  current.store(0);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &earlierHandling);
}

InterruptNotice::~InterruptNotice() {
  ::sigaction(SIGINT, &earlierHandling, nullptr);
  current.store(-1);
}

void InterruptNotice::Say(std::string_view notice) {
  const int next = current.load() == 0 ? 1 : 0;
  prepare(next, noticeFd, notice);
  current.store(next);
}

}  // namespace quellor::commands
