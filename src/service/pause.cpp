#include "service/pause.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include "jsonform/jsonform.h"
#include "localapi/connection.h"

namespace quellor::service {

namespace {

// The file: {"until": RFC 3339 UTC, "hostname": ..., "protocol": ...}.
struct PauseFileJson {
  std::string Until;
  std::string Hostname;
  std::string Protocol;

  static constexpr auto jsonFields() {
    using P = PauseFileJson;
    using jsonform::Field;
    return std::make_tuple(Field("until", &P::Until), Field("hostname", &P::Hostname),
                           Field("protocol", &P::Protocol));
  }
};

}  // namespace

Pause::Pause(std::string path, std::function<void(const localapi::Choice&)> resume, PauseClocks clocks,
             file::FileCalls& files)
    : path_(std::move(path)), resume_(std::move(resume)), clocks_(std::move(clocks)), files_(files) {}

std::time_t Pause::wallNow() const { return clocks_.wall ? clocks_.wall() : std::time(nullptr); }

eventloop::TimePoint Pause::steadyNow() const {
  return clocks_.steady ? clocks_.steady() : eventloop::Clock::now();
}

void Pause::Load() {
  std::optional<Paused> loaded;
  if (Result<std::string> text = file::ReadWhole(path_, 64 * 1024); text.err.ok()) {
    PauseFileJson saved;
    const std::optional<std::time_t> until =
        jsonform::Read(text.value, saved).ok() ? localapi::ParseTime(saved.Until) : std::nullopt;
    if (until && !saved.Hostname.empty()) loaded = Paused{*until, {saved.Hostname, saved.Protocol}};
  }
  MutexLock lock(mu_);
  paused_ = std::move(loaded);
  planLocked();
}

void Pause::planLocked() {
  if (!paused_) return;
  const std::time_t left = paused_->until - wallNow();
  look_ = steadyNow() + std::chrono::seconds(std::clamp<std::time_t>(left, 0, 60));
}

Result<Pause::Paused> Pause::Begin(std::int64_t seconds, const localapi::Choice& target) {
  if (seconds < kShortestPause || seconds > kLongestPause) {
    return {{}, Error::InvalidInput("a pause lasts from 1 minute to 24 hours")};
  }
  const Paused paused{wallNow() + static_cast<std::time_t>(seconds), target};
  const PauseFileJson saved{localapi::FormatTime(paused.until), target.ServerHostname, target.Protocol};
  MutexLock lock(mu_);
  if (Error err = file::WriteAtomically(path_, jsonform::Write(saved), 0644, files_); !err.ok()) return {{}, err};
  paused_ = paused;
  planLocked();
  if (clocks_.moved) clocks_.moved();
  return {paused, {}};
}

Result<std::optional<Pause::Paused>> Pause::End() {
  MutexLock lock(mu_);
  if (!paused_) return {};
  if (files_.Unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return {{}, Error::IOError("remove " + path_ + ": " + std::strerror(errno))};
  }
  std::optional<Paused> ended = std::exchange(paused_, std::nullopt);
  if (clocks_.moved) clocks_.moved();
  return {std::move(ended), {}};
}

std::optional<Pause::Paused> Pause::Current() const {
  MutexLock lock(mu_);
  return paused_;
}

std::optional<eventloop::TimePoint> Pause::Deadline() {
  MutexLock lock(mu_);
  if (!paused_) return std::nullopt;
  return look_;
}

void Pause::Dispatch(short, eventloop::TimePoint) {
  std::optional<Paused> paused;
  {
    MutexLock lock(mu_);
    if (!paused_) return;
    if (paused_->until > wallNow()) {
      // The wall clock tells when; the loop waits on the steady one.
      planLocked();
      return;
    }
    paused = std::exchange(paused_, std::nullopt);
    // A file that cannot go still resumes: the next start finds the
    // deadline passed and connects, which is what is wanted anyway.
    (void)files_.Unlink(path_.c_str());
  }
  if (resume_) resume_(paused->target);
}

}  // namespace quellor::service
