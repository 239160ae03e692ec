#include "commands/console.h"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "commands/nearnames.h"
#include "commands/prompt.h"
#include "common/text.h"

namespace quellor::commands {
namespace {

constexpr char kSelectionPrompt[] = "Please enter the number of your selection:";
constexpr char kInvalidSelection[] = "Number of selection is invalid.";

}  // namespace

std::string Deps::environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

Console::Console(Deps deps) : deps_(std::move(deps)), out_(deps_.out ? *deps_.out : std::cout) {
  // A caller the service will not serve learns why and how to join, once,
  // whichever request of the command met the refusal.
  deps_.client.OnPermissionDenied([this] {
    out_ << serviceclient::PermissionDenied() << "\n";
    exit(1);
  });
  // Nor is anything sent to a program posing as the service.
  deps_.client.OnDistrustedListener([this](const Error& err) {
    out_ << "Error: " << err.message() << "\n";
    exit(1);
  });
}

std::time_t Console::now() const { return deps_.now ? deps_.now() : std::time(nullptr); }

void Console::say(std::string_view line) { out_ << text::Loggable(line) << "\n"; }

void Console::exit(int status) {
  out_.flush();
  if (deps_.exit) {
    deps_.exit(status);
  } else {
    std::exit(status);
  }
}

Error Console::fail(const char* prefix, const Error& err, const std::vector<std::string>& near) {
  say(std::string(prefix) + " " + err.message());
  if (!near.empty()) say(DidYouMean(near));
  return err;
}

Error Console::failed(std::string_view what, const Error& err) {
  // A service that cannot be reached is what went wrong, whatever the command.
  if (err.IsNoAnswer() || what.empty()) {
    say("Error: " + err.message());
  } else {
    say("Error: " + std::string(what) + ": " + err.message());
  }
  return err;
}

Error Console::failed(std::string_view what, const serviceclient::ActionResult& r) {
  if (!r.answered() || !r.refused()) return failed(what, r.err);
  say("Error: " + std::string(what) + ": " + r.refusal);
  return Error::Rejected(r.refusal);
}

Result<std::string> Console::interact(const std::string& prompt, bool hidden) {
  Result<std::string> r;
  if (hidden && !IsTerminal(deps_.inFd)) {
    // A script passes the password as one line of input, out of sight of
    // ps and shell history; there is nobody to prompt.
    r = ReadLine(deps_.inFd);
    if (r.err.ok() && !r.value.empty() && r.value.back() == '\r') r.value.pop_back();
  } else {
    out_ << prompt << ": " << std::flush;
    r = hidden ? ReadHiddenLine(deps_.inFd, out_) : ReadLine(deps_.inFd);
  }
  if (!r.err.ok()) return {"", r.err};
  return {Trimmed(r.value), {}};
}

Result<std::size_t> Console::pickListed(std::size_t count) {
  out_ << kSelectionPrompt << "\n" << std::flush;
  const Result<std::int64_t> n = ReadNumber(deps_.inFd);
  if (!n.err.ok()) return {0, n.err};
  if (n.value < 1 || static_cast<std::uint64_t>(n.value) > count) {
    return {0, Error::InvalidInput(kInvalidSelection)};
  }
  return {static_cast<std::size_t>(n.value - 1), {}};
}

}  // namespace quellor::commands
