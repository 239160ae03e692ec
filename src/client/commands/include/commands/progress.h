// What quellor waits for, told to a person at a terminal: one line on the
// terminal, "Connecting to Amsterdam over openvpn160… 3 s", drawn once the
// wait has lasted a moment, redrawn in place as the seconds pass or the
// wait moves on to another phase, and erased before the result is printed.
// Where the descriptor is not a terminal nothing is ever written, so
// scripts see the same output with or without it.
//
//   Progress progress(STDERR_FILENO);
//   progress.Start("Connecting to Amsterdam over openvpn160");
//   ... wait for the service ...
//   const auto took = progress.Stop();
//   ... print the result ...
//   progress.Tell("Connected to Amsterdam in " + Seconds(took));
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "common/mutex.h"

namespace quellor::commands {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // Draws on `fd` when it is a terminal.
  explicit Progress(int fd);
  ~Progress();  // stops
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool OnTerminal() const { return terminal_; }

  // Starts the clock and, on a terminal, the line, which tells `what`
  // followed by "… " and the whole seconds waited.
  void Start(std::string what);
  // What the wait is at now; the line says it at once.
  void Phase(std::string what);
  // Erases the line and returns the time since Start.
  std::chrono::milliseconds Stop();
  // A line of its own on the terminal, e.g. how long the work took.
  void Tell(std::string_view line) const;

 private:
  void drawUntilStopped();
  void wake() const;

  const int fd_;
  const bool terminal_;
  Clock::time_point started_;
  int wakeRead_ = -1, wakeWrite_ = -1;  // Phase and Stop wake the drawing thread
  std::atomic<bool> stopping_{false};
  Mutex mu_;
  std::string what_ GUARDED_BY(mu_);
  std::thread drawer_;
};

// A duration as seconds with one decimal: "2.1 s".
std::string Seconds(std::chrono::milliseconds d);

}  // namespace quellor::commands
