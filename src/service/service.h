// quellorservice's core: the persisted properties and the locks around
// them, the route table of the local API, the token check every route
// passes, and the handlers. main.cpp passes the production paths and
// tools; tests pass their own.
#pragma once

#include <mutex>
#include <string>

#include "httpserver/router.h"
#include "serviceserver/authtoken.h"
#include "serviceserver/properties.h"

namespace quellor::service {

// Where the properties live.
inline constexpr const char* quellorServiceConfigurationPath = "/etc/quellor/quellor_service.conf";

struct Dependencies {
  std::string propertiesPath = quellorServiceConfigurationPath;
  serviceserver::HostnameSource hostname = serviceserver::SystemHostname;
};

class Service {
 public:
  explicit Service(Dependencies deps);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reads the properties file; on any error starts from the defaults,
  // silently and without writing the file.
  void LoadProperties();

  // "%s:%d" of the loaded IP and Port.
  std::string ListenAddress() const;

  // Adds every route of the local API, each group behind the token check.
  void Register(httpserver::Router& router);

  // The middleware that admits a request only with "Token " and the
  // token of the current host name in its first Authorization header.
  httpserver::Handler TokenVerification() const;

  // A user is logged in when the stored user name is not blank.
  bool IsLoggedIn() const;

  // A copy of the current record.
  serviceserver::ServiceProperties Properties() const;

 private:
  struct RouteEntry;
  static const RouteEntry routeTable[];

  bool isLoggedInLocked() const;
  void authCheck(httpserver::Context& ctx);

  Dependencies deps_;
  // Guards serverProperties_ and every save of it.
  mutable std::mutex propertiesMutex_;
  serviceserver::ServiceProperties serverProperties_;
};

}  // namespace quellor::service
