// A small HTTP router: routes grouped under path prefixes, each group with
// its middleware; path parameters (":name", one non-empty segment of the
// decoded path); 404 "404 page not found" for anything undefined (also a
// defined path asked with another method); a redirect to the route's path
// when the request differs only by a trailing slash (301 for GET, 307
// otherwise); fault recovery (an exception in a handler becomes 500 with
// an empty body unless an answer was already set; Context::Fault does the same
// without an exception); one request-log line per request with the error
// texts attached to it. A request whose connection's peer was not admitted
// (Request::peer) is answered 403 {"status": "Permission denied"} on every
// defined route, before any middleware, with the reason in its log line;
// undefined paths keep their 404.
//
// The router knows nothing of sockets: Serve() takes a parsed request and
// gives back the answer, so the server (server.h) and tests share it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log_sink.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "peeraccess/gate.h"

namespace quellor::httpserver {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query, percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string remoteAddress;  // "ip:port" of the client
  // The connection's two ends, the server's and the client's (family
  // AF_UNSPEC when they could not be read).
  peeraccess::Connection ends;
  // Whether the client may use the routes, decided by the server once,
  // when it accepted the connection.
  peeraccess::Admission peer;
};

// An answer whose body goes on as things happen: after the status and
// headers the server sends each piece it is given, until the client goes
// away or the server stops; the connection then closes (the body has no
// length). One stream serves one connection.
class Stream {
 public:
  using Send = std::function<void(std::string piece)>;
  virtual ~Stream() = default;
  // Called once on the connection's thread; `send` may then be called
  // from any thread, also after the client went away (it is then a no-op).
  virtual void Start(Send send) = 0;
  // The client went away: no more pieces are wanted. Called once, after
  // Start, from the connection's thread.
  virtual void Stop() = 0;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Or a body kept elsewhere (a stored answer), sent from there without a
  // copy: `shared` stays valid while `keeper` is held.
  std::shared_ptr<const void> keeper;
  std::string_view shared;

  // Or a streamed body (see Stream), sent without a length.
  std::shared_ptr<Stream> stream;

  std::string_view Body() const { return keeper ? shared : std::string_view(body); }
};

class Context {
 public:
  Context(const Request& request, std::string path) : request_(request), path_(std::move(path)) {}

  const Request& request() const { return request_; }
  const std::string& Method() const { return request_.method; }
  const std::string& Path() const { return path_; }  // decoded
  const std::string& Body() const { return request_.body; }

  // First value of the header `name` (letter case of names ignored).
  std::optional<std::string> Header(std::string_view name) const;

  // Value of the path parameter `name` ("" when the route has none).
  std::string Param(std::string_view name) const;

  // Request-scoped values set by middleware for later handlers.
  void Set(const std::string& key, std::string value) { values_[key] = std::move(value); }
  std::optional<std::string> Get(const std::string& key) const;

  // Sets the answer; the first answer set is the one sent.
  void Data(int status, std::string contentType, std::string body);
  // A compact JSON body with "application/json; charset=utf-8".
  void JSON(int status, std::string body);
  // The same for a body that `keeper` keeps valid; it is not copied.
  void JSON(int status, std::shared_ptr<const void> keeper, std::string_view body);
  // A 200 answer of `contentType` whose body `stream` sends as it goes.
  void Stream(std::string contentType, std::shared_ptr<httpserver::Stream> stream);
  // Ends the chain here: no later middleware or handler runs.
  void Abort() { aborted_ = true; }
  // Ends the chain with `status` and an empty body.
  void AbortWithStatus(int status);
  // Adds an error text to the request's log line (never sent to the client).
  void AttachError(std::string text) { errors_.push_back(std::move(text)); }
  // Ends the chain with a fault of this program or its installation, as a
  // handler that throws does: the router reports `text` on its fault
  // stream and answers 500 with an empty body unless an answer was set.
  void Fault(std::string text) {
    if (!fault_) fault_ = std::move(text);
    Abort();
  }

  bool Written() const { return written_; }
  bool Aborted() const { return aborted_; }
  const Response& response() const { return response_; }
  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  friend class Router;

  const Request& request_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::string> values_;
  Response response_;
  std::vector<std::string> errors_;
  std::optional<std::string> fault_;
  bool written_ = false;
  bool aborted_ = false;
};

using Handler = std::function<void(Context&)>;

// Whether a route's handler may hold its thread for long: wait on the
// network or a lock held across it, or build a large answer (Maybe); wait
// on the host's tools, child processes that may hang until their time
// limit, or on other requests that do (OnTools). The server runs each kind
// on a pool of its own, so requests queued behind a hung tool hold none of
// the threads the other routes need. The server runs the rest (Never: a
// small answer from memory) straight on the connection's I/O thread;
// handing a request to a pool and its answer back costs more than such a
// handler itself.
enum class Blocking { Maybe, Never, OnTools };

class Router;

// Routes under one prefix sharing middleware. Paths are relative to the
// prefix; the empty path is the prefix itself.
class Group {
 public:
  Group& Use(Handler middleware);
  Group& Handle(std::string method, std::string relativePath, Handler handler,
                Blocking blocking = Blocking::Maybe);
  Group& GET(std::string path, Handler h) { return Handle("GET", std::move(path), std::move(h)); }
  Group& POST(std::string path, Handler h) { return Handle("POST", std::move(path), std::move(h)); }
  Group& PUT(std::string path, Handler h) { return Handle("PUT", std::move(path), std::move(h)); }
  Group& DELETE(std::string path, Handler h) { return Handle("DELETE", std::move(path), std::move(h)); }

 private:
  friend class Router;
  Group(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}

  Router& router_;
  std::string prefix_;
  std::vector<Handler> middleware_;
};

class Router {
 public:
  // The request log goes to `log`, fault reports to `faults`.
  Router(LogSink& log, LogSink& faults);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Routes added to a group after Use() get the middleware added so far.
  Group& AddGroup(std::string prefix);

  // Answers one request and writes its log line. Safe to call from many
  // threads at once once all routes are added.
  Response Serve(const Request& request);

  // How serving `request` may block: as its route was added; Never for
  // requests the router answers itself (404, redirects, malformed paths,
  // a peer that was not admitted).
  Blocking BlockingOf(const Request& request) const;

  // The answer to a request the server has no room to take now: 503 with
  // {"status":"Service busy"}; logged like every other.
  Response Busy(const Request& request);

  // Reports a fault of the layer below the routes (the server's reading and
  // writing) on the fault stream.
  void ReportFault(std::string_view text);

 private:
  friend class Group;
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // ":name" marks a parameter
    std::string path;
    std::vector<Handler> chain;  // middleware, then the handler
    Blocking blocking;
  };

  void add(std::string method, const std::string& path, std::vector<Handler> chain,
           Blocking blocking);
  const Route* match(const std::string& method, const std::string& path,
                     std::vector<std::pair<std::string, std::string>>* params) const;
  void run(const Route& route, Context& ctx);
  void logLine(const Request& request, const Response& response, std::chrono::nanoseconds latency,
               const std::vector<std::string>& errors);

  std::vector<Route> routes_;
  std::vector<std::unique_ptr<Group>> groups_;
  LogSink& log_;
  LogSink& faults_;
};

// Decodes percent escapes; nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace quellor::httpserver
