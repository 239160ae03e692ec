// A pause of the wanted connection: the tunnel taken down for a while and
// brought back by itself when the time is up. Keeps the deadline and the
// target to come back to in a file, so that both survive a restart (a
// deadline that passed while the service was down resumes at its start),
// and is the event loop's source of that deadline.
//
// The pause holds no lock of the connection's: what it resumes runs where
// `resume` puts it, off the loop's thread.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/file.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "eventloop/loop.h"
#include "localapi/choice.h"

namespace quellor::service {

// The durations a pause may last, in seconds.
inline constexpr std::int64_t kShortestPause = 60;
inline constexpr std::int64_t kLongestPause = 24 * 60 * 60;

struct PauseClocks {
  std::function<std::time_t()> wall = {};             // empty: the system clock
  std::function<eventloop::TimePoint()> steady = {};  // empty: the steady clock
  // Called when the deadline moved (a pause begun or ended), for the loop
  // that waits on it to ask again; empty: nobody waits.
  std::function<void()> moved = {};
};

class Pause final : public eventloop::Source {
 public:
  struct Paused {
    std::time_t until = 0;
    localapi::Choice target;
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  // `resume` is called with the kept target once the deadline came, on the
  // loop's thread (the pause has ended by then); it must return quickly.
  Pause(std::string path, std::function<void(const localapi::Choice&)> resume, PauseClocks clocks = {},
        file::FileCalls& files = file::SystemFileCalls());

  // Reads the file a pause left; a file that cannot be read is no pause.
  void Load() EXCLUDES(mu_);
  // Pauses for `seconds` from now, coming back to `target`: saved first.
  Result<Paused> Begin(std::int64_t seconds, const localapi::Choice& target) EXCLUDES(mu_);
  // Ends the pause (the file goes); what it kept, when there was one.
  Result<std::optional<Paused>> End() EXCLUDES(mu_);
  std::optional<Paused> Current() const EXCLUDES(mu_);

  std::optional<eventloop::TimePoint> Deadline() override EXCLUDES(mu_);
  void Dispatch(short ready, eventloop::TimePoint now) override EXCLUDES(mu_);

 private:
  std::time_t wallNow() const;
  eventloop::TimePoint steadyNow() const;
  // When the loop looks next: the deadline, or within a minute, so that a
  // wall clock that jumped (a suspend, which the steady clock does not
  // count) is caught soon.
  void planLocked() REQUIRES(mu_);

  const std::string path_;
  std::function<void(const localapi::Choice&)> resume_;
  PauseClocks clocks_;
  file::FileCalls& files_;
  mutable Mutex mu_;
  std::optional<Paused> paused_ GUARDED_BY(mu_);
  eventloop::TimePoint look_ GUARDED_BY(mu_);
};

}  // namespace quellor::service
