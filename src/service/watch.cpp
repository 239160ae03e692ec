// GET /connect/watch: the connection's state as GET /connect answers it, one
// object a line, first as it is, then at every change the supervisor makes.
#include "httpserver/router.h"
#include "service/handlers.h"

namespace quellor::service {

void Handlers::ConnectWatch(httpserver::Context& ctx) {
  if (watch_ == nullptr) return ctx.Fault("no state watch");
  ctx.Stream("application/x-ndjson", watch_->Open());
}

std::string Handlers::StateLine() {
  // The same answer GET /connect gives, built by its own handler.
  static const httpserver::Request request = [] {
    httpserver::Request r;
    r.method = "GET";
    r.target = "/connect";
    return r;
  }();
  httpserver::Context ctx(request, "/connect");
  ConnectState(ctx);
  if (ctx.response().status != 200) return {};
  return std::string(ctx.response().Body()) + "\n";
}

}  // namespace quellor::service
