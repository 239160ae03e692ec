#include "service/service.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "service/routes.h"

namespace quellor::service {

namespace {

std::unique_ptr<split::Routing> openRouting(bool wanted, LogSink& log) {
  if (!wanted) return nullptr;
  Result<split::Routing> routing = split::Routing::Open();
  if (!routing.err.ok()) {
    log.Write("Split tunnel: no routing socket: " + text::Loggable(routing.err.message()) + "\n");
    return nullptr;
  }
  return std::make_unique<split::Routing>(std::move(routing.value));
}

}  // namespace

void Service::LoadProperties() {
  store_.Load();
  std::vector<hostnet::Prefix> subnets;
  if (const auto& kept = store_.Snapshot()->properties.SplitSubnets) {
    for (const std::string& text : *kept) {
      // Only what the routes let in is saved; anything else is not taken.
      if (Result<hostnet::Prefix> p = hostnet::Prefix::Parse(text); p.err.ok() && p.value.length > 0) {
        subnets.push_back(p.value);
      }
    }
  }
  splitter_.SetSubnets(std::move(subnets));
}

Service::Service(Dependencies deps)
    : deps_(std::move(deps)),
      store_(deps_.propertiesPath),
      accountCalls_(deps_.accountApi),
      protection_(deps_.firewall, deps_.host, deps_.log),
      callerSessions_(protection_, deps_.sessionFinder ? deps_.sessionFinder : SessionFinder(KernelSessionOf)),
      connection_(store_, deps_.networkManager, protection_),
      supervised_(connection_),
      targetFile_(deps_.targetPath, deps_.bootIdPath),
      supervisor_(supervised_, targetFile_, worker_, deps_.supervisorConfig, deps_.steadyNow),
      status_(store_, connection_, supervisor_, {deps_.steadyNow, deps_.now}),
      splitter_(std::move(deps_.splitPlacement), openRouting(deps_.splitRouting, deps_.log), loop_,
                [this] { protection_.FollowHost(); }),
      ownProber_(deps_.prober ? nullptr
                              : std::make_unique<latency::SocketProber>(latency::SocketOptions{
                                    .device = latency::PhysicalDefaultDevice, .mark = killswitch::kProbeMark})),
      latency_(deps_.prober ? *deps_.prober : *ownProber_,
               deps_.now ? deps_.now : std::function<std::time_t()>([] { return std::time(nullptr); })),
      latencyAnswers_(latency_),
      handlers_(store_, connection_, supervisor_, supervised_, status_, accountCalls_, deps_.release),
      pause_(deps_.pausePath.empty()
                 ? (std::filesystem::path(deps_.targetPath).parent_path() / "pause.json").string()
                 : deps_.pausePath,
             // The connect runs on the attempts' thread, never the loop's.
             [this](const localapi::Choice&) { worker_.Run([this] { handlers_.ResumeAfterPause(); }); },
             // The loop waits on the steady clock itself.
             {deps_.now, {}, [this] { loop_.Wake(); }}),
      watch_(loop_, [this] { return status_.Line(); }) {
  handlers_.SetStateWatch(watch_);
  handlers_.SetLatency(latencyAnswers_);
  handlers_.SetPause(pause_);
  status_.SetPause(pause_);
  handlers_.SetReportTools({deps_.reportRunner, deps_.targetPath, deps_.hostname});
  handlers_.SetSplit(splitter_, protection_);
  handlers_.SetCallerSessions(callerSessions_);
  if (deps_.established) protection_.SetEstablished(deps_.established);
  protection_.SetExclusions([this](const killswitch::Passage* passage) {
    Error routing;
    killswitch::Exclusions out = splitter_.Exclusions(passage, &routing);
    if (!routing.ok()) {
      deps_.log.Write("Split tunnel: the routing around the tunnel could not be written: " +
                      text::Loggable(routing.message()) + "\n");
    }
    return out;
  });
  supervisor_.SetListener([this](const supervisor::Status&) { watch_.Changed(); });
  loop_.Start();
}

Error Service::StartSupervisor() {
  supervisor::TargetFile::Loaded loaded = targetFile_.Load();
  supervisor::event::Start start{.saved = loaded.target, .boot = loaded.boot};
  // A pause that ended while the service was down resumes at once; one
  // that holds keeps auto-connect from ending it early.
  pause_.Load();
  {
    const auto state = store_.Snapshot();
    start.autoConnect = state->properties.AutoConnect && !pause_.Current();
    start.selection = {state->LoggedIn() && !state->properties.ServerHostname.empty(),
                       {state->properties.ServerHostname, state->properties.Protocol}};
    if (start.boot && start.autoConnect && state->properties.AutoConnectFastest && state->LoggedIn()) {
      pickFastest(*state, start.selection);
    }
  }
  // A tunnel that outlived an earlier run is taken as up, not brought up
  // again. NetworkManager is asked only when a connection is wanted.
  const bool wanted = start.saved.Connected || (start.boot && start.autoConnect && start.selection.Connected);
  if (const Result<networkmanager::LiveState> live =
          wanted ? deps_.networkManager.State() : Result<networkmanager::LiveState>{};
      live.err.ok() && live.value.state == "activated") {
    start.up = supervisor::Tunnel{{}, live.value.device};
  }
  Error err = supervisor_.Start(start);
  loop_.Add(&pause_);
  return loaded.err.ok() ? err : loaded.err;
}

// Auto-connect to the fastest server: measured now, its location becomes
// the selection; with nothing that answers, the stored one stays.
void Service::pickFastest(const State& state, supervisor::Target& selection) {
  std::string protocol = state.properties.Protocol;
  if (protocol.empty()) protocol = state.properties.UserSettings.GetPreferredProtocol();
  const std::optional<LatencyAnswers::Pick> fastest = latencyAnswers_.Fastest(state, protocol);
  if (!fastest) {
    deps_.log.Write("Auto-connect: no server offering " + text::Loggable(protocol) +
                    " answered; the stored selection stays\n");
    return;
  }
  const Outcome installed = connection_.Install(fastest->server.Hostname, protocol);
  if (!installed.done()) {
    deps_.log.Write("Auto-connect: the fastest server could not be selected: " +
                    text::Loggable(installed.err.message()) + "\n");
    return;
  }
  deps_.log.Write("Auto-connect: fastest is " + text::Loggable(fastest->server.Name) + " (" +
                  std::to_string(fastest->ms) + " ms)\n");
  selection = supervisor::Target{true, fastest->server.Hostname, protocol};
}

void Service::RemoveSaveLeftovers() {
  for (const std::string& path : {store_.Path(), deps_.networkManager.ProfilePath()}) {
    Result<std::vector<std::string>> removed = file::RemoveLeftovers(path);
    for (const std::string& name : removed.value) {
      deps_.log.Write("Removed " + text::Loggable(name) + ", left by an interrupted save of " + text::Loggable(path) +
                      "\n");
    }
    // Checked after the loop, so files removed before a failure are still logged.
    if (!removed.err.ok()) deps_.log.Write(text::Loggable(removed.err.message()) + "\n");
  }
}

std::string Service::ListenAddress() const {
  const auto state = store_.Snapshot();
  return state->properties.IP + ":" + std::to_string(state->properties.Port);
}

void Service::Register(httpserver::Router& router) { AddRoutes(router, handlers_, deps_.hostname); }

}  // namespace quellor::service
