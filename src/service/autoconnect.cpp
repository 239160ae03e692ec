// The auto-connect setting's routes. The setting is read at the service's
// first start after each boot (Service::StartSupervisor).
#include <map>
#include <string>

#include "jsonform/jsonform.h"
#include "localapi/autoconnect.h"
#include "service/handlers.h"

namespace quellor::service {

void Handlers::AutoConnectShow(httpserver::Context& ctx) {
  if (auto state = loggedIn(ctx)) {
    ctx.JSON(200, jsonform::Write(localapi::AutoConnectJson{state->properties.AutoConnect,
                                                            state->properties.AutoConnectFastest}));
  }
}

void Handlers::AutoConnectOn(httpserver::Context& ctx) { setAutoConnect(ctx, true); }

void Handlers::AutoConnectOff(httpserver::Context& ctx) { setAutoConnect(ctx, false); }

void Handlers::AutoConnectFastest(httpserver::Context& ctx) { setAutoConnect(ctx, true, true); }

// Like the kill switch's setting: for the user logged in, saved beside it.
void Handlers::setAutoConnect(httpserver::Context& ctx, bool on, bool fastest) {
  if (!loggedIn(ctx)) return;
  using Status = std::map<std::string, std::string>;
  Error err = store_.Change([on, fastest](Draft& next) {
    if (next.properties.AutoConnect == on && next.properties.AutoConnectFastest == fastest) {
      next.save = false;
      return;
    }
    next.properties.AutoConnect = on;
    next.properties.AutoConnectFastest = fastest;
  });
  if (!err.ok()) {
    ctx.AttachError("Could not save settings: " + err.message());
    return ctx.JSON(500, jsonform::Write(
                             Status{{"error", err.message()}, {"status", "Auto-connect setting could not be saved"}}));
  }
  ctx.JSON(200, jsonform::Write(Status{{"status", fastest ? "Auto-connect on, to the fastest server"
                                                          : on ? "Auto-connect on" : "Auto-connect off"}}));
}

}  // namespace quellor::service
