// quellorservice: wires the production paths and tools into the service
// and serves the local API until the process is killed.
#include <csignal>
#include <iostream>

#include "httpserver/server.h"
#include "service/service.h"

int main() {
  using namespace quellor;
  // A client that goes away mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  service::Service svc(service::Dependencies{});
  svc.LoadProperties();

  httpserver::Router router(std::cout, std::cerr);
  svc.Register(router);

  httpserver::Server server(router);
  const std::string address = svc.ListenAddress();
  if (Error err = server.Listen(address)) {
    std::cerr << "quellorservice: " << err.message() << std::endl;
    return 1;
  }
  std::cout << "Listening and serving HTTP on " << address << std::endl;
  server.Run();
  return 0;
}
