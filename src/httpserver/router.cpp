#include "httpserver/router.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>

#include "common/text.h"

namespace quellor::httpserver {

namespace {

// The path must not be empty, since substr(1) would throw; match checks this first. A trailing
// slash gives a last empty segment: "/a/" becomes {"a", ""}, which is why it does not match "/a".
std::vector<std::string> splitPath(const std::string& path) {
  // "/a/b" -> {"a", "b"}; "/" -> {""}; empty segments are kept so "//a"
  // matches nothing.
  std::vector<std::string> out;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request as its log line shows it: without the query, which
// may carry values nobody asked to keep, and escaped like every value from
// outside.
std::string loggablePath(const std::string& target) {
  return text::Loggable(std::string_view(target).substr(0, target.find('?')));
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be there: "%41" has size 3 and passes at i = 0, while "%4" is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash. Paths are split after decoding, so such a slash
    // separates segments like a plain one.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> Context::Header(std::string_view name) const {
  for (const auto& [key, value] : request_.headers) {
    if (key.size() == name.size() && text::EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

std::optional<std::string> Context::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Later answers are dropped without notice, so a handler cannot replace what middleware has
// answered. An empty content type adds no header.
void Context::Data(int status, std::string contentType, std::string body) {
  if (written_) return;
  written_ = true;
  response_.status = status;
  if (!contentType.empty()) response_.headers.emplace_back("Content-Type", std::move(contentType));
  response_.body = std::move(body);
}

void Context::JSON(int status, std::string body) {
  Data(status, "application/json; charset=utf-8", std::move(body));
}

void Context::JSON(int status, std::shared_ptr<const void> keeper, std::string_view body) {
  // Checked here as well as in Data: otherwise a second call would still set keeper, and Body()
  // would then send the shared text under the first answer's status. The keeper must not be null,
  // because Body() uses the shared text only when it is set.
  if (written_) return;
  Data(status, "application/json; charset=utf-8", "");
  response_.keeper = std::move(keeper);
  response_.shared = body;
}

void Context::Stream(std::string contentType, std::shared_ptr<httpserver::Stream> stream) {
  // Without this check a late stream would be attached to an answer already set.
  if (written_) return;
  Data(200, std::move(contentType), "");
  response_.stream = std::move(stream);
}

// If an answer was set before, it keeps its status and body, and only the chain ends.
void Context::AbortWithStatus(int status) {
  Data(status, "", "");
  Abort();
}

Group& Group::Use(Handler middleware) {
  middleware_.push_back(std::move(middleware));
  return *this;
}

Group& Group::Handle(std::string method, std::string relativePath, Handler handler,
                     Blocking blocking) {
  // A copy, so each route holds its own chain and a later Use leaves it unchanged.
  std::vector<Handler> chain = middleware_;
  chain.push_back(std::move(handler));
  router_.add(std::move(method), prefix_ + relativePath, std::move(chain), blocking);
  return *this;
}

Router::Router(LogSink& log, LogSink& faults) : log_(log), faults_(faults) {}

Group& Router::AddGroup(std::string prefix) {
  // Held by pointer so that the returned reference stays valid when groups_ grows. The constructor
  // is private to Group and its friend Router, so make_unique could not call it.
  groups_.push_back(std::unique_ptr<Group>(new Group(*this, std::move(prefix))));
  return *groups_.back();
}

void Router::add(std::string method, const std::string& path, std::vector<Handler> chain,
                 Blocking blocking) {
  routes_.push_back(Route{std::move(method), splitPath(path), path, std::move(chain), blocking});
}

// Compares segment by segment and keeps the match with the fewest parameters: "/users/me" beats
// "/users/:id" for that path. On a tie the route added first stays. The result points into
// routes_, so adding a route may invalidate it. Callers that only need to know whether a route
// exists pass null for params.
const Router::Route* Router::match(const std::string& method, const std::string& path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  if (path.empty() || path[0] != '/') return nullptr;
  const std::vector<std::string> segments = splitPath(path);
  // Literal routes win over parameter routes for the same request.
  const Route* best = nullptr;
  size_t bestParams = 0;
  for (const Route& route : routes_) {
    if (route.method != method || route.segments.size() != segments.size()) continue;
    size_t paramCount = 0;
    bool ok = true;
    for (size_t i = 0; i < segments.size() && ok; ++i) {
      const std::string& want = route.segments[i];
      if (!want.empty() && want[0] == ':') {
        // An empty segment fills no parameter, so "/users/" does not reach "/users/:id".
        ok = !segments[i].empty();
        ++paramCount;
      } else {
        ok = want == segments[i];
      }
    }
    if (ok && (best == nullptr || paramCount < bestParams)) {
      best = &route;
      bestParams = paramCount;
    }
  }
  // Filled only once the winner is known, so parameters of losing candidates never get in.
  if (best != nullptr && params != nullptr) {
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& want = best->segments[i];
      if (!want.empty() && want[0] == ':') params->emplace_back(want.substr(1), segments[i]);
    }
  }
  return best;
}

// Leaves the context with an answer in every case, including after an exception.
void Router::run(const Route& route, Context& ctx) {
  try {
    for (const Handler& step : route.chain) {
      // Tested between steps only: a handler that calls Abort still runs to its own end.
      if (ctx.Aborted()) break;
      step(ctx);
    }
  } catch (const std::exception& fault) {
    // Fault keeps the first text, so an exception thrown after an explicit Fault does not replace
    // it in the report.
    ctx.Fault(fault.what());
  } catch (...) {
    ctx.Fault("unknown exception");
  }
  if (ctx.fault_) {
    faults_.Write("fault in " + text::Loggable(ctx.Method()) + " " + loggablePath(ctx.request().target) + ": " +
                  text::Loggable(*ctx.fault_) + "\n");
    // An answer set before the fault is still sent; the fault then shows only on the fault stream.
    if (!ctx.Written()) ctx.AbortWithStatus(500);
  }
  // A chain that ended without an answer still sends its status.
  if (!ctx.Written()) ctx.Data(200, "", "");
}

// Must decide as Serve does, or a handler that waits could end up on an I/O thread. The peer is
// checked first, because a refused one never reaches a handler.
Blocking Router::BlockingOf(const Request& request) const {
  if (!request.peer.admitted) return Blocking::Never;
  std::optional<std::string> path = PercentDecode(request.target.substr(0, request.target.find('?')));
  if (!path) return Blocking::Never;
  const Route* route = match(request.method, *path, nullptr);
  return route != nullptr ? route->blocking : Blocking::Never;
}

Response Router::Serve(const Request& request) {
  const auto start = std::chrono::steady_clock::now();
  const std::string rawPath = request.target.substr(0, request.target.find('?'));
  std::optional<std::string> path = PercentDecode(rawPath);
  Response response;
  std::vector<std::string> errors;

  if (!path) {
    response.status = 400;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "400 Bad Request";
  } else {
    Context ctx(request, *path);
    // Matching comes before the admission check, so a refused peer gets 403 on a defined route but
    // the usual 404 elsewhere.
    if (const Route* route = match(request.method, *path, &ctx.params_)) {
      if (request.peer.admitted) {
        run(*route, ctx);
        response = std::move(ctx.response_);
        errors = std::move(ctx.errors_);
      } else {
        response.status = 403;
        response.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        response.body = R"({"status":"Permission denied"})";
        // The reason goes to the log line only; the client sees just the fixed text.
        errors.push_back(request.peer.refusal);
      }
    } else if (path->size() > 1 && path->back() == '/' &&
               match(request.method, path->substr(0, path->size() - 1), nullptr)) {
      // 307 makes the client repeat the same method and body, whereas many clients turn a
      // redirected POST into a GET on 301.
      response.status = request.method == "GET" ? 301 : 307;
      const size_t query = request.target.find('?');
      response.headers.emplace_back("Location", rawPath.substr(0, rawPath.size() - 1) +
                                                    (query == std::string::npos ? "" : request.target.substr(query)));
    } else {
      response.status = 404;
      response.headers.emplace_back("Content-Type", "text/plain");
      response.body = "404 page not found";
    }
  }
  logLine(request, response, std::chrono::steady_clock::now() - start, errors);
  return response;
}

void Router::ReportFault(std::string_view text) {
  faults_.Write("fault in the HTTP server: " + text::Loggable(text) + "\n");
}

// Runs no handler and does no matching, so the logged latency is 0.
Response Router::Busy(const Request& request) {
  Response response;
  response.status = 503;
  response.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  response.body = R"({"status":"Service busy"})";
  logLine(request, response, std::chrono::nanoseconds(0), {"too many requests waiting"});
  return response;
}

// The latency covers the work up to the finished Response, not the sending; for a stream that is
// before its first piece.
void Router::logLine(const Request& request, const Response& response,
                     std::chrono::nanoseconds latency, const std::vector<std::string>& errors) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The _r form writes to a local tm, as several threads may log at once.
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  char latencyText[32];
  // Nanoseconds to milliseconds: 1500000 is shown as 1.500ms.
  std::snprintf(latencyText, sizeof latencyText, "%.3fms",
                static_cast<double>(latency.count()) / 1e6);
  std::string line = std::string(stamp) + " | " + std::to_string(response.status) + " | " +
                     latencyText + " | " + request.remoteAddress + " | " +
                     text::Loggable(request.method) + " " + loggablePath(request.target);
  // Error texts can hold outside input, so they are escaped like the method and path.
  for (const std::string& err : errors) line += " | " + text::Loggable(err);
  line += '\n';
  log_.Write(line);
}

}  // namespace quellor::httpserver
