// The client's side of the round trips: `server list --latency [--sort
// latency] [--json]`, `connect --fastest [PROTOCOL]` and the warning before
// a server that answered nothing in its last measure is used. Names from
// the account settings reach the terminal escaped (text::Loggable).
#include "commands/latency.h"

#include <algorithm>
#include <ctime>

#include "common/text.h"
#include "jsonform/jsonform.h"
#include "latency/ranker.h"

namespace quellor::commands {
namespace {

constexpr char kServersHeading[] = "Quellor Servers";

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

Error LatencyCommands::ListLatency(commandtree::Invocation& ctx) {
  const std::string sort = ctx.Option("sort");
  if (!sort.empty() && sort != "latency" && sort != "name") {
    return console_.fail("Error:", Error::InvalidInput("unknown sort \"" + sort + "\"; use name or latency"));
  }
  account_.checkAuthState(ctx);
  const auto list = console_.client().ServiceLatency("");
  if (!list.err.ok()) return console_.fail("Could not list servers: ", list.err);
  std::vector<std::size_t> order(list.value.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (sort == "latency") order = latency::ByRoundTrip(candidates(list.value));
  if (ctx.Option("json") == "true") {
    std::vector<localapi::LatencyJson> shown;
    shown.reserve(order.size());
    for (std::size_t i : order) shown.push_back(list.value[i]);
    console_.out() << jsonform::Write(shown) << "\n";
    return {};
  }
  console_.out() << kServersHeading << "\n";
  for (std::size_t i : order) {
    const localapi::LatencyJson& l = list.value[i];
    console_.say(l.Hostname + " " + l.Name + " " + roundTrip(l));
  }
  return {};
}

Result<LatencyCommands::Fastest> LatencyCommands::FindFastest(const std::string& protocol) {
  const auto list = console_.client().ServiceLatency(protocol);
  if (!list.err.ok()) return {{}, list.err};
  const std::optional<std::size_t> best = latency::Fastest(candidates(list.value), protocol, console_.now());
  if (!best) {
    return {{}, Error::NotFound("no server offering " + protocol + " answered (every one is \"" +
                                localapi::kNoAnswer + "\")")};
  }
  const localapi::LatencyJson& fastest = list.value[*best];
  return {{fastest.Name, fastest.Hostname, static_cast<long long>(fastest.Ms)}, {}};
}

bool LatencyCommands::NamesLocation(const std::string& text) {
  const auto list = console_.client().ServiceLatencyKept();
  return list.err.ok() && named(list.value, text) != nullptr;
}

void LatencyCommands::WarnIfDead(const std::string& server) {
  const auto list = console_.client().ServiceLatencyKept();
  if (!list.err.ok()) return;  // the command itself says what is wrong
  const localapi::LatencyJson* l = named(list.value, server);
  if (!l || !l->Measured || l->Answered) return;
  console_.say("Warning: " + l->Name + " (" + l->Ip + ") did not answer " +
               std::to_string(std::max<std::time_t>(0, console_.now() - l->At)) + " s ago");
}

}  // namespace quellor::commands
