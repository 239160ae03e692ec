#include "commands/completion.h"

#include <chrono>
#include <utility>

namespace quellor::commands {
namespace {

// Completion runs quellor on every Tab: a service that does not answer by
// then gets no say.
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

std::vector<commandtree::Candidate> CompletionCandidates::serverCandidates() {
  const auto list = completionClient().ServiceServerNames();
  std::vector<commandtree::Candidate> names;
  if (!list.err.ok()) return names;
  names.reserve(list.value.size() * 2);
  for (const accountsettings::LocationName& l : list.value) {
    if (!l.Name.empty()) names.emplace_back(l.Name, l.Hostname);
    if (!l.Hostname.empty() && l.Hostname != l.Name) names.emplace_back(l.Hostname, l.Name);
  }
  return names;
}

std::vector<commandtree::Candidate> CompletionCandidates::protocolCandidates() {
  auto offered = completionClient().ServiceProtocols();
  std::vector<commandtree::Candidate> protocols;
  if (!offered.err.ok()) return protocols;
  protocols.reserve(offered.value.size());
  for (std::string& p : offered.value) protocols.emplace_back(std::move(p));
  return protocols;
}

}  // namespace quellor::commands
