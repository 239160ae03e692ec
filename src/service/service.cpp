#include "service/service.h"

#include <openssl/crypto.h>

#include <map>

#include "common/text.h"
#include "jsonform/jsonform.h"

namespace quellor::service {

namespace {

using httpserver::Context;
using Status = std::map<std::string, std::string>;

void answer(Context& ctx, int code, const Status& status) {
  ctx.JSON(code, jsonform::Write(status));
}

const char* const kTokenScheme = "Token ";

bool sameBytes(const std::string& a, const std::string& b) {
  // Constant time over the token, so its bytes cannot be guessed from
  // answer times.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The route table: every route of the local API, in registration order,
// under its group. Each group gets the token check as its middleware.
struct Service::RouteEntry {
  const char* group;
  const char* method;
  const char* path;  // relative to the group; "" is the group itself
  void (Service::*handler)(Context&);
};

const Service::RouteEntry Service::routeTable[] = {
    {"/auth", "GET", "", &Service::authCheck},
};

Service::Service(Dependencies deps) : deps_(std::move(deps)) {
  serverProperties_ = serviceserver::NewServiceProperties();
}

void Service::LoadProperties() {
  serviceserver::ServiceProperties loaded;
  Error err = loaded.Load(deps_.propertiesPath);
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  serverProperties_ = err ? serviceserver::NewServiceProperties() : std::move(loaded);
}

std::string Service::ListenAddress() const {
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  return serverProperties_.IP + ":" + std::to_string(serverProperties_.Port);
}

serviceserver::ServiceProperties Service::Properties() const {
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  return serverProperties_;
}

void Service::Register(httpserver::Router& router) {
  httpserver::Handler tokenCheck = TokenVerification();
  httpserver::Group* group = nullptr;
  std::string current;
  for (const RouteEntry& route : routeTable) {
    if (group == nullptr || current != route.group) {
      current = route.group;
      group = &router.AddGroup(current);
      group->Use(tokenCheck);
    }
    auto handler = route.handler;
    group->Handle(route.method, route.path, [this, handler](Context& ctx) { (this->*handler)(ctx); });
  }
}

httpserver::Handler Service::TokenVerification() const {
  serviceserver::HostnameSource hostname = deps_.hostname;
  return [hostname](Context& ctx) {
    Result<std::string> token = serviceserver::AuthToken(hostname);
    if (token.err) {
      ctx.AttachError("Could not get authentication token: " + token.err.message());
      ctx.AbortWithStatus(500);
      return;
    }
    std::optional<std::string> value = ctx.Header("Authorization");
    if (!value) {
      ctx.AttachError("No Auth Token submitted");
      ctx.AbortWithStatus(401);
      return;
    }
    const std::string scheme = kTokenScheme;
    if (value->compare(0, scheme.size(), scheme) != 0 ||
        !sameBytes(value->substr(std::min(value->size(), scheme.size())), token.value)) {
      ctx.AttachError("Authorization Failed");
      ctx.AbortWithStatus(401);
      return;
    }
    ctx.Set("TokenAuth", "true");
  };
}

bool Service::isLoggedInLocked() const {
  return !text::TrimSpace(serverProperties_.Username).empty();
}

bool Service::IsLoggedIn() const {
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  return isLoggedInLocked();
}

void Service::authCheck(Context& ctx) {
  if (IsLoggedIn()) {
    answer(ctx, 200, {{"status", "Authorized"}});
  } else {
    answer(ctx, 401, {{"status", "Not authorized"}});
  }
}

}  // namespace quellor::service
