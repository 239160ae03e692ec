// Where a module writes its log lines: a stream given at construction, the
// service's standard output in production and a string stream in tests.
// Each Write reaches the stream whole and flushed, also when several
// threads write at once.
#pragma once

#include <ostream>
#include <string_view>

#include "common/mutex.h"

namespace quellor {

class LogSink {
 public:
  explicit LogSink(std::ostream& out) : out_(out) {}
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Writes `text` as it is: the caller ends its lines and escapes every
  // value from outside (text::Loggable).
  void Write(std::string_view text) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.flush();
  }

 private:
  Mutex mu_;
  std::ostream& out_ GUARDED_BY(mu_);
};

}  // namespace quellor
