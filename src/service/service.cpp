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
      connection_(store_, deps_.networkManager, deps_.killSwitch, deps_.now),
      handlers_(store_, connection_, accountCalls_, deps_.release) {}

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
