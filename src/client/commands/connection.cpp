#include "commands/connection.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "commands/interrupt.h"
#include "commands/nearnames.h"
#include "commands/progress.h"
#include "commands/statustext.h"
#include "common/text.h"
#include "commands/split.h"
#include "jsonform/jsonform.h"

namespace quellor::commands {

namespace {

constexpr char kInterrupted[] = "Interrupted";
constexpr char kInterruptedConnecting[] =
    "Interrupted; the service goes on connecting (\"quellor disconnect\" stops it)";

}  // namespace

Result<ConnectionCommands::Target> ConnectionCommands::getServerInfo(commandtree::Invocation& ctx) {
  std::string server = ctx.Option("servername");
  std::string protocol = ctx.Option("protocol");
  if (ctx.HasArgs()) {
    server = ctx.Arg(0);
    if (std::string second = ctx.Arg(1); !second.empty()) protocol = std::move(second);
  }
  const bool protocolGiven = !Trimmed(protocol).empty();
  if (Trimmed(server).empty()) {
    Result<SelectionCommands::ServerInfo> current = selection_.getServer();
    if (!current.err.ok()) return {{}, current.err};
    server = std::move(current.value.name);
  }
  if (Trimmed(protocol).empty()) {
    auto current = selection_.getProtocol();
    if (!current.err.ok()) return {{}, current.err};
    protocol = std::move(current.value);
  }
  return {{Trimmed(server), Trimmed(protocol), protocolGiven}, {}};
}

Error ConnectionCommands::procConnect(commandtree::Invocation& ctx) {
  if (ctx.Option("fastest") == "true") return connectFastest(ctx);
  account_.checkAuthState(ctx);
  const Result<Target> target = getServerInfo(ctx);
  if (!target.err.ok()) return console_.fail("Error:", target.err);
  const Target& t = target.value;
  if (t.protocolGiven) {
    if (Error err = checkProtocolOffered(t.protocol); !err.ok()) return err;
  }
  if (ctx.HasArgs() || !Trimmed(ctx.Option("servername")).empty()) latency_.WarnIfDead(t.server);
  return connectTo(t);
}

Error ConnectionCommands::connectFastest(commandtree::Invocation& ctx) {
  const Error withName =
      Error::InvalidInput("--fastest picks the server itself: give no server name with it");
  if (!Trimmed(ctx.Option("servername")).empty() || !Trimmed(ctx.Arg(1)).empty()) {
    return console_.fail("Error:", withName);
  }
  account_.checkAuthState(ctx);
  std::string protocol = Trimmed(ctx.Arg(0));
  if (protocol.empty()) protocol = Trimmed(ctx.Option("protocol"));
  const bool protocolGiven = !protocol.empty();
  if (protocolGiven) {
    // A server's name in the protocol's place is the likelier mistake.
    const auto offered = console_.client().ServiceProtocols();
    const bool isProtocol =
        !offered.err.ok() || std::any_of(offered.value.begin(), offered.value.end(),
                                         [&](const std::string& p) { return text::EqualFold(p, protocol); });
    if (!isProtocol) {
      if (latency_.NamesLocation(protocol)) return console_.fail("Error:", withName);
      if (Error err = checkProtocolOffered(protocol); !err.ok()) return err;
    }
    protocol = text::ToLower(protocol);
  } else {
    const auto current = selection_.getProtocol();
    if (!current.err.ok()) return console_.fail("Error:", current.err);
    protocol = current.value;
  }
  const auto fastest = latency_.FindFastest(protocol);
  if (fastest.err.IsNotFound()) return console_.fail("Error:", fastest.err);
  if (!fastest.err.ok()) return console_.failed("could not measure the servers", fastest.err);
  console_.say("Fastest: " + fastest.value.name + " (" + std::to_string(fastest.value.ms) + " ms)");
  // By host name: the service's look-up by name takes the first name that
  // holds the text.
  return connectTo({fastest.value.hostname, protocol, protocolGiven});
}

Error ConnectionCommands::connectTo(const Target& t) {
  const std::string what = "could not connect to " + t.server + " over " + t.protocol;
  settings_.warnOfSshCut(false);
  std::string shown = t.server;
  InterruptNotice interrupted(console_.deps().progressFd, kInterrupted);
  Progress progress(console_.deps().progressFd);
  progress.Start("Connecting to " + shown + " over " + t.protocol);
  const auto installed = console_.client().ServiceServerInstall(t.server, t.protocol);
  // A refused choice stops here: connecting now would bring up whatever
  // profile was written last, and a running tunnel stays as it is.
  if (installed.serverNotFound()) {
    progress.Stop();
    return noServerNamed(t.server);
  }
  if (!installed.answered() || installed.refused() || !installed.err.ok()) {
    progress.Stop();
    return console_.failed(what, installed);
  }
  if (progress.OnTerminal()) {
    // The person watching learns which location the name they typed chose.
    if (const auto chosen = console_.client().ServiceSettingsServer(); chosen.err.ok() && !chosen.value.Name.empty()) {
      shown = chosen.value.Name;
      progress.Phase("Connecting to " + shown + " over " + t.protocol);
    }
  }
  interrupted.Say(kInterruptedConnecting);
  // The service answers once NetworkManager holds the new profile.
  const auto connected = console_.client().ServiceServerConnect();
  const auto took = progress.Stop();
  if (!connected.answered() || connected.refused() || !connected.err.ok()) {
    Error err = console_.failed(what, connected);
    // The target stays: the service may go on trying, which the user
    // should not have to guess.
    if (connected.answered()) {
      if (const auto state = console_.client().ServiceConnectionState(); state.err.ok()) {
        if (std::string line = DescribeRetry(state.value, console_.now()); !line.empty()) console_.say(line);
      }
    }
    return err;
  }
  console_.say("Success! " + connected.text);
  console_.out().flush();
  progress.Tell("Connected to " + shown + " in " + Seconds(took));
  return {};
}

Error ConnectionCommands::checkProtocolOffered(const std::string& protocol) {
  const auto offered = console_.client().ServiceProtocols();
  // Without the list the service decides, as it always has.
  if (!offered.err.ok()) return {};
  for (const std::string& p : offered.value) {
    if (text::EqualFold(p, protocol)) return {};
  }
  console_.say(NoneNamed("protocol", protocol, NearProtocols(protocol, offered.value), "quellor protocol list"));
  return Error::NotFound(SelectionCommands::kProtocolNotFound);
}

Error ConnectionCommands::noServerNamed(const std::string& name) {
  const auto list = console_.client().ServiceServerNames();
  console_.say(NoneNamed("server", name, NearServers(name, list.value), "quellor server list"));
  return Error::NotFound(SelectionCommands::kServerNotFound);
}

Error ConnectionCommands::procDisconnect(commandtree::Invocation&) {
  Progress progress(console_.deps().progressFd);
  progress.Start("Disconnecting");
  const auto r = console_.client().ServiceServerDisconnect();
  progress.Stop();
  if (!r.answered() || r.refused() || !r.err.ok()) return console_.failed("could not disconnect", r);
  if (r.notConnected()) {
    console_.say(r.text);
    return {};
  }
  console_.say("Success! " + r.text);
  return {};
}

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  std::int64_t total = 0;
  std::string_view units = "hms";
  bool any = false;
  while (!text.empty()) {
    std::size_t digits = 0;
    std::int64_t number = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 6) {
      number = number * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits == text.size()) return std::nullopt;
    const std::size_t unit = units.find(text[digits]);
    if (unit == std::string_view::npos) return std::nullopt;
    const char name = units[unit];
    total += number * (name == 'h' ? 3600 : name == 'm' ? 60 : 1);
    units.remove_prefix(unit + 1);  // each unit once, the larger first
    text.remove_prefix(digits + 1);
    any = true;
  }
  if (!any || total < 60 || total > 24 * 3600) return std::nullopt;
  return total;
}

Error ConnectionCommands::procPause(commandtree::Invocation& ctx) {
  const std::string given = ctx.HasArgs() ? ctx.Arg(0) : std::string();
  const std::optional<std::int64_t> seconds = ParseDuration(given);
  if (!seconds) {
    return console_.fail("Error:", Error::InvalidInput("invalid pause \"" + given +
                                                       "\"; give 1 minute to 24 hours as 90s, 5m or 1h30m"));
  }
  const auto r = console_.client().ServicePause(*seconds);
  if (!r.answered() || r.refused() || !r.err.ok()) return console_.failed("could not pause", r);
  if (const auto lockdown = console_.client().ServiceLockdown(); lockdown.err.ok() && lockdown.value.On) {
    console_.say("Lockdown is on: nothing leaves outside the VPN while paused");
  }
  if (const auto state = console_.client().ServiceConnectionState(); state.err.ok()) {
    if (std::string line = DescribePause(state.value, std::time(nullptr)); !line.empty()) console_.say(line);
  }
  return {};
}

Error ConnectionCommands::procResume(commandtree::Invocation&) {
  Progress progress(console_.deps().progressFd);
  progress.Start("Resuming");
  const auto r = console_.client().ServiceResume();
  progress.Stop();
  if (!r.answered() || r.refused() || !r.err.ok()) return console_.failed("could not resume", r);
  console_.say("Success! " + r.text);
  return {};
}

Error ConnectionCommands::procStatus(commandtree::Invocation& ctx) {
  if (ctx.Option("watch") == "true") return watchStatus(ctx.Option("json") == "true");
  const auto state = console_.client().ServiceConnectionState();
  // The service's words say what could not be read.
  if (!state.err.ok()) return console_.failed("", state.err);
  // What is outside the tunnel, from its own route; a service that cannot
  // tell leaves it out.
  const Result<localapi::SplitJson> split = console_.client().ServiceSplit();
  if (ctx.Option("json") == "true") {
    const std::string connection = jsonform::Write(state.value);
    console_.out() << (split.err.ok() ? WithSplit(connection, split.value) : connection) << "\n";
  } else {
    printStatus(state.value);
    if (split.err.ok()) {
      if (const std::string line = SplitStatusLine(split.value); !line.empty()) console_.say(line);
    }
  }
  return {};
}

void ConnectionCommands::printStatus(const localapi::ConnectionJson& state) {
  for (const std::string& line : DescribeStatus(state, console_.now())) console_.say(line);
}

namespace {
// Ctrl-C (or a termination) ends a watch as asked: with status 0. Each
// state was flushed when it was printed.
extern "C" void endWatch(int) { ::_exit(0); }
}  // namespace

Error ConnectionCommands::watchStatus(bool json) {
  struct sigaction end{};
  end.sa_handler = endWatch;
  sigemptyset(&end.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &end, nullptr);
  const Error ended = console_.client().ServiceWatchConnection([&](const localapi::ConnectionJson& state) {
    if (json) {
      console_.out() << jsonform::Write(state) << "\n";
    } else {
      for (const std::string& line : DescribeChange(state, console_.now())) console_.say(line);
    }
    console_.out().flush();
  });
  // The watch ends only when the service goes away or refuses.
  return console_.failed("", ended);
}

}  // namespace quellor::commands
