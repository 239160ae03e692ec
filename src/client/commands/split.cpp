#include "commands/split.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "jsonform/jsonform.h"

namespace quellor::commands {
namespace {

std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

Result<long long> pidArgument(const std::string& text) {
  long long pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || pid <= 0) {
    return {0, Error::InvalidInput("\"" + text + "\" is no process ID")};
  }
  return {pid, {}};
}

}  // namespace

// The service's own words when it refused ("process 4242 is not yours").
Error SplitCommands::failed(const serviceclient::ActionResult& r) {
  if (r.answered() && r.refused()) {
    console_.say("Error: " + r.refusal);
    return Error::Rejected(r.refusal);
  }
  return console_.failed("", r.err);
}

std::string SplitStatusLine(const localapi::SplitJson& split) {
  const std::size_t programs = split.Programs ? split.Programs->size() : 0;
  const std::size_t subnets = split.Subnets ? split.Subnets->size() : 0;
  if (programs == 0 && subnets == 0) return {};
  std::string parts;
  if (programs > 0) parts = counted(programs, "program", "programs");
  if (subnets > 0) parts += (parts.empty() ? "" : ", ") + counted(subnets, "subnet", "subnets");
  return "Split tunnel: " + parts + " outside the tunnel";
}

std::string WithSplit(const std::string& connection, const localapi::SplitJson& split) {
  const std::size_t end = connection.rfind('}');
  if (end == std::string::npos) return connection;
  return connection.substr(0, end) + ",\"split\":" + jsonform::Write(split) + connection.substr(end);
}

Error SplitCommands::procExclude(commandtree::Invocation& ctx) {
  if (!ctx.HasArgs()) return console_.fail("Error:", Error::InvalidInput("name the command to run outside the tunnel"));
  const serviceclient::ActionResult r = console_.client().ServiceSplitProgram(true, ::getpid());
  if (!r.answered() || r.refused() || !r.err.ok()) return failed(r);
  std::vector<std::string> args;
  for (std::size_t i = 0; !ctx.Arg(i).empty() || i == 0; ++i) args.push_back(ctx.Arg(i));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  console_.out().flush();
  ::execvp(argv[0], argv.data());
  const int err = errno;
  console_.say("Error: could not run " + args[0] + ": " + std::strerror(err));
  console_.exit(err == ENOENT ? 127 : 126);
  return Error::ToolFailed(std::strerror(err));
}

Error SplitCommands::procSplitList(commandtree::Invocation& ctx) {
  if (ctx.HasArgs()) {
    return console_.fail("Error:", Error::InvalidInput("unknown split command \"" + ctx.Arg(0) +
                                                       "\"; use add, remove, list or subnet"));
  }
  const Result<localapi::SplitJson> split = console_.client().ServiceSplit();
  if (!split.err.ok()) return console_.failed("could not read what is outside the tunnel", split.err);
  if (split.value.Empty()) {
    console_.say("Nothing is outside the tunnel");
    return {};
  }
  if (split.value.Programs && !split.value.Programs->empty()) {
    console_.say("Programs outside the tunnel:");
    // Columns of spaces: a terminal is shown a tab as "\t", like every
    // other control character.
    std::size_t pidWidth = 0, userWidth = 0;
    for (const localapi::SplitProgramJson& p : *split.value.Programs) {
      pidWidth = std::max(pidWidth, std::to_string(p.Pid).size());
      userWidth = std::max(userWidth, p.User.size());
    }
    for (const localapi::SplitProgramJson& p : *split.value.Programs) {
      const std::string pid = std::to_string(p.Pid);
      console_.say("  " + std::string(pidWidth - pid.size(), ' ') + pid + "  " + p.User +
                   std::string(userWidth - p.User.size() + 2, ' ') + p.Command);
    }
  }
  if (split.value.Subnets && !split.value.Subnets->empty()) {
    console_.say("Subnets outside the tunnel:");
    for (const std::string& s : *split.value.Subnets) console_.say("  " + s);
  }
  return {};
}

Error SplitCommands::procSplitAdd(commandtree::Invocation& ctx) { return program(ctx, true); }
Error SplitCommands::procSplitRemove(commandtree::Invocation& ctx) { return program(ctx, false); }
Error SplitCommands::procSplitSubnetAdd(commandtree::Invocation& ctx) { return subnet(ctx, true); }
Error SplitCommands::procSplitSubnetRemove(commandtree::Invocation& ctx) { return subnet(ctx, false); }

Error SplitCommands::program(commandtree::Invocation& ctx, bool out) {
  const Result<long long> pid = pidArgument(ctx.Arg(0));
  if (!pid.err.ok()) return console_.fail("Error:", pid.err);
  const serviceclient::ActionResult r = console_.client().ServiceSplitProgram(out, pid.value);
  if (!r.answered() || r.refused() || !r.err.ok()) return failed(r);
  console_.say(r.text + ": " + std::to_string(pid.value));
  return {};
}

Error SplitCommands::subnet(commandtree::Invocation& ctx, bool out) {
  const std::string cidr = ctx.Arg(0);
  const std::size_t slash = cidr.find('/');
  if (cidr.empty() || slash == std::string::npos) {
    return console_.fail("Error:", Error::InvalidInput("\"" + cidr + "\" is no subnet (as 192.0.2.0/24)"));
  }
  const serviceclient::ActionResult r =
      console_.client().ServiceSplitSubnet(out, cidr.substr(0, slash), cidr.substr(slash + 1));
  if (!r.answered() || r.refused() || !r.err.ok()) return failed(r);
  console_.say(r.text + ": " + cidr);
  return {};
}

}  // namespace quellor::commands
