#include "service/service.h"

#include <utility>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "service/routes.h"

namespace quellor::service {

Service::Service(Dependencies deps)
    : deps_(std::move(deps)),
      store_(deps_.propertiesPath),
      accountCalls_(deps_.accountApi),
      protection_(deps_.killSwitch, deps_.host, deps_.log),
      connection_(store_, deps_.networkManager, protection_, deps_.now),
      supervised_(connection_),
      targetFile_(deps_.targetPath, deps_.bootIdPath),
      supervisor_(supervised_, targetFile_, worker_, deps_.supervisorConfig),
      handlers_(store_, connection_, supervisor_, supervised_, accountCalls_, deps_.release),
      watch_([this] { return handlers_.StateLine(); }) {
  handlers_.SetStateWatch(watch_);
  handlers_.SetReportTools({deps_.reportRunner, deps_.targetPath, deps_.hostname});
  supervisor_.SetListener([this](const supervisor::Status&) { watch_.Changed(); });
}

Error Service::StartSupervisor() {
  supervisor::TargetFile::Loaded loaded = targetFile_.Load();
  supervisor::event::Start start{.saved = loaded.target, .boot = loaded.boot};
  {
    const auto state = store_.Snapshot();
    start.autoConnect = state->properties.AutoConnect;
    start.selection = supervisor::Target{state->LoggedIn() && !state->properties.ServerHostname.empty(),
                                         state->properties.ServerHostname, state->properties.Protocol};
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
  return loaded.err.ok() ? err : loaded.err;
}

void Service::RemoveSaveLeftovers() {
  for (const std::string& path : {store_.Path(), deps_.networkManager.ProfilePath()}) {
    Result<std::vector<std::string>> removed = file::RemoveLeftovers(path);
    for (const std::string& name : removed.value) {
      deps_.log.Write("Removed " + text::Loggable(name) + ", left by an interrupted save of " + text::Loggable(path) +
                      "\n");
    }
    if (!removed.err.ok()) deps_.log.Write(text::Loggable(removed.err.message()) + "\n");
  }
}

std::string Service::ListenAddress() const {
  const auto state = store_.Snapshot();
  return state->properties.IP + ":" + std::to_string(state->properties.Port);
}

void Service::Register(httpserver::Router& router) { AddRoutes(router, handlers_, deps_.hostname); }

}  // namespace quellor::service
