#include "commands/completion.h"

#include <chrono>
#include <utility>

namespace quellor::commands {
namespace {

// Bash completion runs quellor on every Tab: a service that does not
// answer by then gets no say.
constexpr std::chrono::milliseconds kCompletionLimit{300};

}  // namespace

// Completion asks briefly and quietly: a refused or slow service completes
// nothing, and never prints into the shell's line.
serviceclient::ServiceClient CompletionCandidates::completionClient() const {
  serviceclient::ServiceClient client = console_.client().WithTimeLimit(kCompletionLimit);
  client.OnPermissionDenied({});
  client.OnDistrustedListener({});
  return client;
}

std::vector<std::string> CompletionCandidates::serverCandidates() {
  const auto list = completionClient().ServiceServersList();
  std::vector<std::string> names;
  if (!list.err.ok()) return names;
  names.reserve(list.value.size() * 2);
  for (const settingsapi::LocationName& l : list.value) {
    if (!l.Name.empty()) names.push_back(l.Name);
    if (!l.Hostname.empty() && l.Hostname != l.Name) names.push_back(l.Hostname);
  }
  return names;
}

std::vector<std::string> CompletionCandidates::protocolCandidates() {
  auto offered = completionClient().ServiceProtocols();
  if (!offered.err.ok()) return {};
  return std::move(offered.value);
}

}  // namespace quellor::commands
