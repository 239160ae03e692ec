#include "commands/completion.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "common/file.h"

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

std::vector<commandtree::Candidate> CompletionCandidates::ownProcessCandidates() {
  std::vector<commandtree::Candidate> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const std::string me = std::to_string(::getuid());
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const Result<std::string> status = file::ReadWhole("/proc/" + pid + "/status", 64 * 1024);
    if (!status.err.ok()) continue;
    const std::size_t uid = status.value.find("\nUid:\t");
    if (uid == std::string::npos || status.value.compare(uid + 6, me.size() + 1, me + "\t") != 0) continue;
    std::string name = status.value.rfind("Name:\t", 0) == 0 ? status.value.substr(6, status.value.find('\n') - 6) : "";
    out.emplace_back(pid, std::move(name));
  }
  ::closedir(proc);
  return out;
}

std::vector<commandtree::Candidate> CompletionCandidates::excludedProcessCandidates() {
  const auto split = completionClient().ServiceSplit();
  std::vector<commandtree::Candidate> out;
  if (!split.err.ok() || !split.value.Programs) return out;
  for (const localapi::SplitProgramJson& p : *split.value.Programs) out.emplace_back(std::to_string(p.Pid), p.Command);
  return out;
}

}  // namespace quellor::commands
