#include "service/routes.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "service/settings.h"

namespace quellor::service {

namespace {

using httpserver::Context;

// The route table: every route of the local API, in registration order,
// under its group, but the on/off and enum settings', which come from their
// rows. Handlers that only read the record never block (it is a
// snapshot taken under a short lock, never held across a save, the account
// API or a tool), so they are served on the I/O threads. That includes the
// settings and the lists of locations: their answers, hundreds of
// kilobytes, are sent from the written text the record keeps, without a
// copy, and the send is asynchronous.
struct RouteEntry {
  const char* group;
  const char* method;
  const char* path;  // relative to the group; "" is the group itself
  void (Handlers::*handler)(Context&);
  httpserver::Blocking blocking;
};

constexpr auto kMay = httpserver::Blocking::Maybe;
constexpr auto kNever = httpserver::Blocking::Never;
constexpr auto kTools = httpserver::Blocking::OnTools;

constexpr RouteEntry kRouteTable[] = {
    {"/auth", "GET", "", &Handlers::AuthCheck, kNever},
    {"/auth", "POST", "", &Handlers::AuthLogin, kMay},
    {"/auth", "DELETE", "", &Handlers::AuthLogout, kTools},
    {"/servers", "GET", "", &Handlers::ServersList, kNever},
    {"/servers", "GET", "/names", &Handlers::ServerNames, kNever},
    {"/servers", "GET", "/:servername", &Handlers::ServersServer, kNever},
    {"/servers", "GET", "/latency", &Handlers::ServersLatency, kMay},
    {"/servers", "GET", "/latency/kept", &Handlers::ServersLatencyKept, kNever},
    {"/servers", "GET", "/latency/:protocol", &Handlers::ServersLatency, kMay},
    {"/servers", "PUT", "/:servername", &Handlers::ServersAdd, kTools},
    {"/servers", "PUT", "/:servername/:protocol", &Handlers::ServersAdd, kTools},
    {"/connect", "PUT", "", &Handlers::ConnectConnect, kTools},
    {"/connect", "DELETE", "", &Handlers::ConnectDisconnect, kTools},
    {"/connect", "GET", "", &Handlers::ConnectState, kTools},
    {"/connect", "GET", "/watch", &Handlers::ConnectWatch, kNever},
    {"/connect", "PUT", "/pause/:seconds", &Handlers::ConnectPause, kTools},
    {"/connect", "DELETE", "/pause", &Handlers::ConnectResume, kTools},
    {"/report", "GET", "", &Handlers::Report, kTools},
    {"/split", "GET", "", &Handlers::SplitList, kNever},
    {"/split", "PUT", "/programs/:pid", &Handlers::SplitProgramAdd, kTools},
    {"/split", "DELETE", "/programs/:pid", &Handlers::SplitProgramRemove, kTools},
    {"/split", "PUT", "/subnets/:address/:length", &Handlers::SplitSubnetAdd, kTools},
    {"/split", "DELETE", "/subnets/:address/:length", &Handlers::SplitSubnetRemove, kTools},
    {"/settings", "GET", "", &Handlers::SettingsUser, kNever},
    {"/settings", "GET", "/refresh", &Handlers::SettingsRefresh, kMay},
    {"/settings", "GET", "/server", &Handlers::SettingsServer, kNever},
    {"/settings", "GET", "/servers", &Handlers::ServersList, kNever},
    {"/settings", "GET", "/protocol", &Handlers::SettingsProtocol, kNever},
    {"/settings", "GET", "/protocols", &Handlers::Protocols, kNever},
    {"/settings", "GET", "/preferredprotocol", &Handlers::PreferredProtocol, kNever},
    {"/settings", "GET", "/killswitch/sshsession", &Handlers::KillSwitchSshSession, kMay},
    {"/settings", "GET", "/dns", &Handlers::NameServersShow, kNever},
    {"/settings", "PUT", "/dns/:addresses", &Handlers::NameServersSet, kTools},
    {"/settings", "DELETE", "/dns", &Handlers::NameServersClear, kTools},
    // Then each on/off or enum setting's routes (service/settings.h).
};
static_assert(std::string_view(std::end(kRouteTable)[-1].group) == "/settings",
              "the settings' routes join the table's last group");

const char* const kTokenScheme = "Token ";

// The checks every defined route passes, in order, before its handler; a
// check that fails ends the request with its answer. Paths no route
// defines never reach them: the router answers those 404.
std::vector<httpserver::Handler> routeChecks(const localapi::HostnameSource& hostname) {
  return {TokenCheck(hostname)};
}

}  // namespace

void AddRoutes(httpserver::Router& router, Handlers& handlers, const localapi::HostnameSource& hostname) {
  const std::vector<httpserver::Handler> checks = routeChecks(hostname);
  httpserver::Group* group = nullptr;
  std::string current;
  for (const RouteEntry& route : kRouteTable) {
    if (group == nullptr || current != route.group) {
      current = route.group;
      group = &router.AddGroup(current);
      for (const httpserver::Handler& check : checks) group->Use(check);
    }
    auto handler = route.handler;
    group->Handle(
        route.method, route.path, [&handlers, handler](Context& ctx) { (handlers.*handler)(ctx); },
        route.blocking);
  }
  for (const SettingBinding& setting : kSettingBindings) {
    const std::string path(setting.row->path);
    auto show = setting.show;
    group->Handle(
        "GET", path, [&handlers, show](Context& ctx) { (handlers.*show)(ctx); }, setting.showBlocking);
    for (const localapi::SettingChoice& choice : setting.row->choices()) {
      auto choose = setting.choose;
      group->Handle(
          "PUT", path + "/" + std::string(choice.word),
          [&handlers, choose, &choice](Context& ctx) { (handlers.*choose)(ctx, choice); }, setting.chooseBlocking);
    }
  }
}

httpserver::Handler TokenCheck(localapi::HostnameSource hostname) {
  return [hostname = std::move(hostname)](Context& ctx) {
    // The host name is read for every request; its digest is computed
    // again only when the name has changed since this thread's last request.
    thread_local std::string lastName;
    thread_local std::string token;
    Result<std::string> name = hostname();
    if (!name.err.ok()) {
      ctx.AttachError("Could not get authentication token: " + name.err.message());
      ctx.AbortWithStatus(500);
      return;
    }
    if (token.empty() || name.value != lastName) {
      token = localapi::Md5B64(name.value);
      lastName = std::move(name.value);
    }
    std::optional<std::string> value = ctx.Header("Authorization");
    if (!value) {
      ctx.AttachError("No Auth Token submitted");
      ctx.AbortWithStatus(401);
      return;
    }
    const std::string_view scheme = kTokenScheme;
    if (value->compare(0, scheme.size(), scheme) != 0 ||
        !text::ConstantTimeEquals(std::string_view(*value).substr(std::min(value->size(), scheme.size())), token)) {
      ctx.AttachError("Authorization Failed");
      ctx.AbortWithStatus(401);
      return;
    }
    ctx.Set("TokenAuth", "true");
  };
}

}  // namespace quellor::service
