// GET /connect/watch: the connection's state as GET /connect answers it
// (StatusBuilder), one object a line, first as it is, then at every change
// the supervisor makes.
#include "httpserver/router.h"
#include "service/handlers.h"

namespace quellor::service {

void Handlers::ConnectWatch(httpserver::Context& ctx) {
  if (watch_ == nullptr) return ctx.Fault("no state watch");
  ctx.Stream("application/x-ndjson", watch_->Open());
}

}  // namespace quellor::service
