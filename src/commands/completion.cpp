// The words completion asks the service for: server names, host names and
// protocols.
#include <chrono>

#include "commands/handlers.h"

namespace quellor::commands {
namespace {

// Completion runs quellor on every Tab: a service that does not answer by
// then gets no say.
constexpr std::chrono::milliseconds kCompletionLimit{300};

}  // namespace

// Completion asks briefly and quietly: a refused or slow service completes
// nothing, and never prints into the shell's line.
serviceclient::ServiceClient Handlers::completionClient() const {
  serviceclient::ServiceClient client = deps_.client.WithTimeLimit(kCompletionLimit);
  client.OnPermissionDenied({});
  return client;
}

std::vector<commandtree::Candidate> Handlers::serverCandidates() {
  const auto list = completionClient().ServiceServerNames();
  std::vector<commandtree::Candidate> names;
  if (!list.err.ok()) return names;
  names.reserve(list.value.size() * 2);
  for (const settingsapi::LocationName& l : list.value) {
    if (!l.Name.empty()) names.emplace_back(l.Name, l.Hostname);
    if (!l.Hostname.empty() && l.Hostname != l.Name) names.emplace_back(l.Hostname, l.Name);
  }
  return names;
}

std::vector<commandtree::Candidate> Handlers::protocolCandidates() {
  auto offered = completionClient().ServiceProtocols();
  std::vector<commandtree::Candidate> protocols;
  if (!offered.err.ok()) return protocols;
  protocols.reserve(offered.value.size());
  for (std::string& p : offered.value) protocols.emplace_back(std::move(p));
  return protocols;
}

}  // namespace quellor::commands
