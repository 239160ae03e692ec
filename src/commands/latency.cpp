// The client's side of the round trips: `server list --latency [--sort
// latency] [--json]`, `connect --fastest [PROTOCOL]`, `autoconnect
// fastest` and the warning before a server that answered nothing in its
// last measure is used. Names from the account settings reach the
// terminal escaped (text::Loggable).
#include <algorithm>
#include <ctime>

#include "commands/handlers.h"
#include "common/text.h"
#include "jsonform/jsonform.h"
#include "latency/ranker.h"

namespace quellor::commands {
namespace {

constexpr char kServersHeading[] = "Quellor Servers";

std::string trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

// "12 ms", "no answer", or "not measured" when the service had no time
// left for it.
std::string roundTrip(const localapi::LatencyJson& l) {
  if (!l.Measured) return "not measured";
  if (!l.Answered) return localapi::kNoAnswer;
  return std::to_string(l.Ms) + " ms";
}

// The ranker's view of the service's answer.
std::vector<latency::Candidate> candidates(const std::vector<localapi::LatencyJson>& list) {
  std::vector<latency::Candidate> out;
  out.reserve(list.size());
  for (const localapi::LatencyJson& l : list) {
    latency::Candidate c{.protocols = l.Protocols, .measure = std::nullopt};
    if (l.Measured) c.measure = latency::Measure{l.Answered, std::chrono::milliseconds(l.Ms), l.At};
    out.push_back(std::move(c));
  }
  return out;
}

// The location `typed` names, as `server set` and `connect` look it up:
// its host name or exact name, else the first name holding it in any case.
const localapi::LatencyJson* named(const std::vector<localapi::LatencyJson>& list, const std::string& typed) {
  for (const auto& l : list) {
    if (l.Hostname == typed || l.Name == typed) return &l;
  }
  const std::string key = text::ToLower(typed);
  for (const auto& l : list) {
    if (text::ToLower(l.Name).find(key) != std::string::npos) return &l;
  }
  return nullptr;
}

}  // namespace

Error Handlers::listLatency(commandtree::Invocation& ctx) {
  const std::string sort = ctx.Option("sort");
  if (!sort.empty() && sort != "latency" && sort != "name") {
    return fail("Error:", Error::InvalidInput("unknown sort \"" + sort + "\"; use name or latency"));
  }
  checkAuthState(ctx);
  const auto list = deps_.client.ServiceLatency("");
  if (!list.err.ok()) return fail("Could not list servers: ", list.err);
  std::vector<std::size_t> order(list.value.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (sort == "latency") order = latency::ByRoundTrip(candidates(list.value));
  if (ctx.Option("json") == "true") {
    std::vector<localapi::LatencyJson> shown;
    shown.reserve(order.size());
    for (std::size_t i : order) shown.push_back(list.value[i]);
    out_ << jsonform::Write(shown) << "\n";
    return {};
  }
  out_ << kServersHeading << "\n";
  for (std::size_t i : order) {
    const localapi::LatencyJson& l = list.value[i];
    out_ << text::Loggable(l.Hostname) << " " << text::Loggable(l.Name) << " " << roundTrip(l) << "\n";
  }
  return {};
}

Error Handlers::connectFastest(commandtree::Invocation& ctx) {
  if (!trim(ctx.Option("servername")).empty() || !trim(ctx.Arg(1)).empty()) {
    return fail("Error:", Error::InvalidInput("--fastest picks the server itself: give no server name with it"));
  }
  checkAuthState(ctx);
  std::string protocol = trim(ctx.Arg(0));
  if (protocol.empty()) protocol = trim(ctx.Option("protocol"));
  const bool protocolGiven = !protocol.empty();
  if (protocolGiven) {
    // A server's name in the protocol's place is the likelier mistake.
    const auto offered = deps_.client.ServiceProtocols();
    const bool isProtocol = !offered.err.ok() || std::any_of(offered.value.begin(), offered.value.end(),
                                                             [&](const std::string& p) { return text::EqualFold(p, protocol); });
    if (!isProtocol) {
      const auto list = deps_.client.ServiceLatencyKept();
      if (list.err.ok() && named(list.value, protocol)) {
        return fail("Error:", Error::InvalidInput("--fastest picks the server itself: give no server name with it"));
      }
      if (Error err = checkProtocolOffered(protocol); !err.ok()) return err;
    }
    protocol = text::ToLower(protocol);
  } else {
    const auto current = getProtocol();
    if (!current.err.ok()) return fail("Error:", current.err);
    protocol = current.value;
  }
  const auto list = deps_.client.ServiceLatency(protocol);
  if (!list.err.ok()) return failed("could not measure the servers", list.err);
  const std::time_t now = deps_.now ? deps_.now() : std::time(nullptr);
  const std::vector<latency::Candidate> ranked = candidates(list.value);
  const std::optional<std::size_t> best = latency::Fastest(ranked, protocol, now);
  if (!best) {
    return fail("Error:", Error::NotFound("no server offering " + protocol + " answered (every one is \"" +
                                          localapi::kNoAnswer + "\")"));
  }
  const localapi::LatencyJson& fastest = list.value[*best];
  out_ << "Fastest: " << text::Loggable(fastest.Name) << " (" << fastest.Ms << " ms)\n";
  // By host name: the service's look-up by name takes the first name that
  // holds the text.
  return connectTo({fastest.Hostname, protocol, protocolGiven});
}

Error Handlers::procAutoConnectFastest(commandtree::Invocation&) {
  return settingChanged(deps_.client.ServiceSetAutoConnectFastest(), "could not turn auto-connect on",
                        "Auto-connect: on, to the fastest server");
}

void Handlers::warnIfDead(const std::string& server) {
  const auto list = deps_.client.ServiceLatencyKept();
  if (!list.err.ok()) return;  // the command itself says what is wrong
  const localapi::LatencyJson* l = named(list.value, server);
  if (!l || !l->Measured || l->Answered) return;
  const std::time_t now = deps_.now ? deps_.now() : std::time(nullptr);
  out_ << "Warning: " << text::Loggable(l->Name) << " (" << text::Loggable(l->Ip) << ") did not answer " << std::max<std::time_t>(0, now - l->At)
       << " s ago\n";
}

}  // namespace quellor::commands
