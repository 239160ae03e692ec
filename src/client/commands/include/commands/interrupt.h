// What Ctrl-C says while quellor waits on work the service carries on
// without it: while an InterruptNotice lives, an interrupt (SIGINT) erases
// the line on `fd` when it is a terminal (the progress line, the echoed
// ^C), writes the notice as a line of its own and ends the process with
// status 130, as a shell reports a command the interrupt ended. One lives
// at a time: the handler reads what it says from fixed storage.
//
//   InterruptNotice notice(STDERR_FILENO, "Interrupted");
//   ... send the request ...
//   notice.Say("Interrupted; the service goes on connecting");
//   ... wait for the answer ...
#pragma once

#include <string_view>

namespace quellor::commands {

class InterruptNotice {
 public:
  InterruptNotice(int fd, std::string_view notice);
  ~InterruptNotice();  // the interrupt's earlier handling is back
  InterruptNotice(const InterruptNotice&) = delete;
  InterruptNotice& operator=(const InterruptNotice&) = delete;

  // What an interrupt from now on says (cut at 255 bytes).
  void Say(std::string_view notice);
};

// The status a process ended by an interrupt reports.
inline constexpr int kInterruptedStatus = 130;

}  // namespace quellor::commands
