// What every group of quellor's commands shares: the replaceable
// dependencies (Deps), how a line or a failure is printed, the prompts for
// a line or a listed number, and how the process ends. Every line goes
// through text::Loggable, so that values from outside (the account's
// names, the service's and the tunnel's words) reach the terminal inert.
// Two refusals end the process from here with status 1 after one line,
// whichever request met them: a caller the service will not serve, and a
// listener on the service's address that is not the service.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "serviceclient/serviceclient.h"

namespace quellor::commands {

struct Deps {
  serviceclient::ServiceClient client;
  int inFd = 0;
  std::ostream* out = nullptr;       // null: standard output
  std::function<void(int)> exit;     // empty: flush and end the process
  std::function<std::time_t()> now;  // empty: the system clock
  // While connect, disconnect, login, logout and refresh wait on the
  // service, a line here tells what for, when this is a terminal
  // (commands/progress.h).
  int progressFd = 2;
  // SSH_CONNECTION of the session quellor runs in; empty: none.
  std::string sshConnection = environment("SSH_CONNECTION");

  static std::string environment(const char* name);
};

class Console {
 public:
  explicit Console(Deps deps);
  // The client's refusal hooks point at this object.
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  serviceclient::ServiceClient& client() { return deps_.client; }
  const Deps& deps() const { return deps_; }
  std::ostream& out() { return out_; }
  std::time_t now() const;

  // Prints one line, made inert for the terminal.
  void say(std::string_view line);
  // Prints the failure line, and on a second line the names that come
  // close when there are any.
  Error fail(const char* prefix, const Error& err, const std::vector<std::string>& near = {});
  // Prints the one line of a failure: "Error: ", what could not be done
  // (unless the reason says it) and why. A service that cannot be reached
  // is told on its own: "Error: quellorservice is not running (...)".
  Error failed(std::string_view what, const Error& err);
  // The same for an action, with the service's reason when it refused.
  Error failed(std::string_view what, const serviceclient::ActionResult& r);

  // Asks for one line after "PROMPT: " (with echo off when `hidden`, and
  // from a pipe without a prompt); the answer trimmed.
  Result<std::string> interact(const std::string& prompt, bool hidden);
  // Asks for a number and returns the index of the entry it names among
  // `count` listed ones (1 is the first).
  Result<std::size_t> pickListed(std::size_t count);

  void exit(int status);

 private:
  Deps deps_;
  std::ostream& out_;
};

// `s` without leading and trailing Unicode white space.
std::string Trimmed(std::string_view s);

}  // namespace quellor::commands
