// The auto-connect setting's routes. The setting is read at the service's
// first start after each boot (Service::StartSupervisor).
#include <map>
#include <string>

#include "jsonform/jsonform.h"
#include "localapi/autoconnect.h"
#include "localapi/settingrows.h"
#include "service/handlers.h"

namespace quellor::service {

void Handlers::AutoConnectShow(httpserver::Context& ctx) {
  if (auto state = loggedIn(ctx)) {
    ctx.JSON(200, jsonform::Write(localapi::AutoConnectJson{state->properties.AutoConnect,
                                                            state->properties.AutoConnectFastest}));
  }
}

// Like the kill switch's setting: for the user logged in, saved beside it.
// "fastest" is on, with the fastest location made the selection at boot.
void Handlers::AutoConnectChoose(httpserver::Context& ctx, const localapi::SettingChoice& choice) {
  if (!loggedIn(ctx)) return;
  const bool on = choice.on;
  const bool fastest = &choice == localapi::FindChoice(localapi::kAutoConnect, "fastest");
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
  ctx.JSON(200, jsonform::Write(Status{{"status", std::string(choice.answer)}}));
}

}  // namespace quellor::service
