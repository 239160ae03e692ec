#include "eventloop/loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quellor::eventloop {

EventLoop::EventLoop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

EventLoop::~EventLoop() {
  Stop();
  ::close(wake_);
}

void EventLoop::Add(Source* source) {
  if (ownsSources()) {
    sources_.push_back(source);
    return;
  }
  Post([this, source] { sources_.push_back(source); });
}

void EventLoop::Remove(Source* source) {
  // After whatever was posted before, so that an Add still on its way
  // cannot bring the source back afterwards.
  Call([this, source] { std::erase(sources_, source); });
}

void EventLoop::Call(const std::function<void()>& fn) {
  if (ownsSources()) {
    fn();
    return;
  }
  bool done = false;
  Post([this, &fn, &done] {
    fn();
    MutexLock lock(mu_);
    done = true;
    called_.SignalAll();
  });
  bool ran = false;
  {
    MutexLock lock(mu_);
    while (!done && running_.load()) called_.Wait(mu_);
    ran = done;
  }
  // The thread ended before it came to `fn` (and dropped it): the sources
  // are the caller's now.
  if (!ran) fn();
}

void EventLoop::Post(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    posted_.push_back(std::move(fn));
  }
  Wake();
}

void EventLoop::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void EventLoop::Start() {
  {
    MutexLock lock(mu_);
    stopping_ = false;
  }
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void EventLoop::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
}

bool EventLoop::runPosted() {
  std::uint64_t count;
  (void)!::read(wake_, &count, sizeof count);
  std::vector<std::function<void()>> posted;
  {
    MutexLock lock(mu_);
    if (stopping_) return false;
    posted.swap(posted_);
  }
  for (auto& fn : posted) fn();
  return true;
}

void EventLoop::run() {
  loopThread_ = std::this_thread::get_id();
  std::vector<pollfd> fds;
  std::vector<Source*> polled;
  for (;;) {
    fds.assign(1, pollfd{wake_, POLLIN, 0});
    polled.clear();
    std::optional<TimePoint> first;
    for (Source* source : sources_) {
      polled.push_back(source);
      fds.push_back(pollfd{source->Fd(), source->Events(), 0});
      if (const auto deadline = source->Deadline(); deadline && (!first || *deadline < *first)) first = deadline;
    }
    timespec timeout{};
    timespec* wait = nullptr;
    if (first) {
      // Compared before subtracting: a deadline long past (TimePoint::min)
      // would overflow the difference.
      const TimePoint now = Clock::now();
      const auto left = *first <= now ? Clock::duration::zero() : *first - now;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      wait = &timeout;
    }
    if (::ppoll(fds.data(), fds.size(), wait, nullptr) < 0 && errno != EINTR) continue;
    if ((fds[0].revents & POLLIN) != 0 && !runPosted()) break;
    const TimePoint now = Clock::now();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Source* source = polled[i];
      // A posted call or an earlier dispatch may have removed it.
      if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) continue;
      const short ready = fds[i + 1].revents;
      const auto deadline = source->Deadline();
      if (ready != 0 || (deadline && *deadline <= now)) source->Dispatch(ready, now);
    }
  }
  MutexLock lock(mu_);
  // Dropped here, with the thread: a Call waiting on one of them goes on
  // by itself, and no later Start runs them.
  posted_.clear();
  running_ = false;
  loopThread_ = std::thread::id{};
  called_.SignalAll();
}

void Readable::Dispatch(short ready, TimePoint) {
  if ((ready & POLLNVAL) != 0) {
    fd_ = -1;  // closed under it: nothing more to hear from it
    return;
  }
  if ((ready & (POLLIN | POLLERR | POLLHUP)) != 0) onReadable_();
}

}  // namespace quellor::eventloop
