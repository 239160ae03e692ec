// A Runner for tests: records every argument vector in order and answers
// from a script instead of starting anything. Thread-safe.
//
//   RecordingRunner runner;
//   runner.Script("ip route show", {.stdoutText = "default via 10.0.0.1 dev eth0\n"});
//   runner.ScriptOnce("nmcli", {.exitStatus = 4, .stderrText = "Error: ..."});
//   runner.Script("ip", {.notFound = true});
//   runner.Script("nmcli connection up", {.hang = true});  // until canceled, its limit or EndHangs()
//
// A script key is a command line prefix on word boundaries ("nmcli",
// "ip route del"); the longest matching key wins, a one-time answer for a
// key before its standing answer. Unscripted commands succeed silently.
//
// Hold("nmcli connection up") makes matching calls wait, recorded, until
// Release(), so a test can see what else happens while a tool runs.
//
// Like the real runner, a run whose token is canceled already starts (and
// records) nothing.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "process/runner.h"

namespace quellor::testsupport {

struct Answer {
  int exitStatus = 0;
  std::string stdoutText = {};
  std::string stderrText = {};
  int signal = 0;         // ended by this signal (exitStatus is then ignored)
  bool notFound = false;  // the tool is missing from PATH
  bool hang = false;      // answers only when canceled or at its time limit
};

class RecordingRunner final : public process::Runner {
 public:
  RecordingRunner() : hangsEnded_(::eventfd(0, EFD_CLOEXEC)) {}
  ~RecordingRunner() override { ::close(hangsEnded_); }
  RecordingRunner(const RecordingRunner&) = delete;
  RecordingRunner& operator=(const RecordingRunner&) = delete;

  void Script(const std::string& command, Answer answer) {
    std::lock_guard lock(mu_);
    standing_[command] = std::move(answer);
  }
  void ScriptOnce(const std::string& command, Answer answer) {
    std::lock_guard lock(mu_);
    once_[command].push_back(std::move(answer));
  }

  // Adds a line of the test's own to the record, e.g. to place a sleep
  // between the commands around it.
  void Note(const std::string& line) {
    std::lock_guard lock(mu_);
    calls_.push_back({line});
    changed_.notify_all();
  }

  // Calls matching `command` (as a script key) wait until Release().
  void Hold(const std::string& command) {
    std::lock_guard lock(mu_);
    held_ = command;
    heldCalls_ = 0;
  }
  // Waits until a held call has arrived; false if none came within a minute.
  bool WaitUntilHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return heldCalls_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_.reset();
    changed_.notify_all();
  }
  // Ends every hanging run, now and from now on, as its time limit would:
  // a test that finds a tool still hanging when it should have been
  // canceled calls it, so that it can report at once and end cleanly.
  void EndHangs() {
    const std::uint64_t one = 1;
    (void)!::write(hangsEnded_, &one, sizeof one);
  }
  // Waits until `count` calls are recorded; false if they were not within
  // `limit`.
  bool WaitForCalls(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
  }

  process::RunResult Run(const std::vector<std::string>& argv, const process::RunOptions& options) override {
    process::RunResult result;
    if (options.cancel && options.cancel->Canceled()) {
      result.err = process::CanceledError(options);
      return result;
    }
    Answer answer;
    {
      std::unique_lock lock(mu_);
      calls_.push_back(argv);
      options_.push_back(options);
      inputs_.emplace_back(options.input);
      changed_.notify_all();
      if (held_ && matches(join(argv), *held_)) {
        ++heldCalls_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
      }
      answer = take(join(argv));
    }
    if (answer.hang) {
      pollfd fds[2] = {{options.cancel ? options.cancel->Fd() : -1, POLLIN, 0}, {hangsEnded_, POLLIN, 0}};
      (void)::poll(fds, 2, static_cast<int>(options.limit.count()));
      const bool canceled = fds[0].revents != 0;
      result.err = canceled ? process::CanceledError(options) : process::TimeLimitError(options);
      return result;
    }
    if (answer.notFound) {
      result.err = argv[0].find('/') == std::string::npos
                         ? process::NotFoundError(argv[0])
                         : ErrnoError("fork/exec " + argv[0], ENOENT);
      return result;
    }
    result.stdoutText = answer.stdoutText;
    result.stderrText = answer.stderrText;
    if (answer.signal != 0) {
      result.err = process::SignalError(answer.signal, false);
    } else if (answer.exitStatus != 0) {
      result.err = process::ExitStatusError(answer.exitStatus);
    }
    return result;
  }

  std::string LookPath(const std::string& name) override {
    if (name.find('/') != std::string::npos) return name;
    std::lock_guard lock(mu_);
    auto it = standing_.find(name);
    if (it != standing_.end() && it->second.notFound) return {};
    return "/usr/bin/" + name;
  }

  // Every recorded argument vector (and note), in order.
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The options of every recorded run, in order, without the notes; their
  // cancel tokens and inputs may be gone by now.
  std::vector<process::RunOptions> Options() const {
    std::lock_guard lock(mu_);
    return options_;
  }
  // The input of every recorded run, kept, in the order of Options().
  std::vector<std::string> Inputs() const {
    std::lock_guard lock(mu_);
    return inputs_;
  }
  // The same, each joined with single spaces.
  std::vector<std::string> CommandLines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    for (const auto& argv : calls_) lines.push_back(join(argv));
    return lines;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    options_.clear();
    inputs_.clear();
  }

 private:
  static std::string join(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return line;
  }
  static bool matches(const std::string& line, const std::string& key) {
    return line.compare(0, key.size(), key) == 0 && (line.size() == key.size() || line[key.size()] == ' ');
  }

  Answer take(const std::string& line) {
    const std::string* best = nullptr;
    bool bestOnce = false;
    for (auto& [key, answers] : once_) {
      if (!answers.empty() && matches(line, key) && (!best || key.size() > best->size())) {
        best = &key;
        bestOnce = true;
      }
    }
    for (auto& [key, answer] : standing_) {
      if (matches(line, key) && (!best || key.size() > best->size())) {
        best = &key;
        bestOnce = false;
      }
    }
    if (!best) return {};
    if (bestOnce) {
      auto& queue = once_[*best];
      Answer a = std::move(queue.front());
      queue.pop_front();
      return a;
    }
    return standing_[*best];
  }

  const int hangsEnded_;  // readable once EndHangs() was called
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::string> held_;
  int heldCalls_ = 0;
  std::map<std::string, Answer> standing_;
  std::map<std::string, std::deque<Answer>> once_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<process::RunOptions> options_;
  std::vector<std::string> inputs_;
};

}  // namespace quellor::testsupport
