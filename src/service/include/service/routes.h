// The local API's routes and the checks every route passes before its
// handler.
#pragma once

#include "httpserver/router.h"
#include "localapi/authtoken.h"
#include "service/handlers.h"

namespace quellor::service {

// Adds every route of the local API to `router`, each group behind the
// checks of every route (RouteChecks).
void AddRoutes(httpserver::Router& router, Handlers& handlers, const localapi::HostnameSource& hostname);

// The middleware that admits a request only with "Token " and the token
// of the current host name in its first Authorization header.
httpserver::Handler TokenCheck(localapi::HostnameSource hostname);

}  // namespace quellor::service
