// The HTTP/1.1 server around a Router. Event-driven: connections are read
// and written asynchronously on a couple of I/O threads, so an idle or slow
// connection costs no thread; handlers that may block on the network or wait
// on the host's tools run on threads started on demand (two sets, so that
// requests queued behind a hung tool hold none of the others' threads), the
// others (Blocking::Never) on the I/O thread itself. A connection that brings
// no whole request within the read limit (idle or slow) is closed, sooner
// while many are open; above the connection cap the oldest idle connection
// is closed for each new one, so a flood of idle connections cannot lock out
// a client that asks. Who is on the other end of a connection is decided
// once, when it is accepted (peeraccess::Gate); a refused peer's requests
// are answered by the router on the I/O thread and reach no handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "httpserver/router.h"
#include "peeraccess/gate.h"

namespace quellor::httpserver {

struct ServerOptions {
  int ioThreads = 2;
  // Handlers may wait seconds on the account API: each runs on a thread of
  // its own, up to this many at once; more wait for a thread, up to
  // handlerQueue of them, and past that a request is answered 503.
  int handlerThreads = 256;
  int handlerQueue = 256;
  // The same for the routes that wait on the host's tools; a request
  // queued behind a tool waits up to its time limit.
  int toolThreads = 64;
  int toolQueue = 256;
  std::chrono::seconds readLimit{60};  // from the last answer (or accept) to a whole request
  // The read limit while more than half the connection cap is open.
  std::chrono::seconds crowdedReadLimit{5};
  // Open connections at most; 0: half of the open-file limit left after a
  // reserve, and no more than kMaxConnections.
  int maxConnections = 0;
  std::uint64_t bodyLimit = 1 << 20;    // a larger body is answered 400
};

inline constexpr int kMaxConnections = 1024;

class Server {
 public:
  // `router` and `gate` must outlive the server.
  Server(Router& router, const peeraccess::Gate& gate, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens "host:port" (empty host: every interface; port 0: one the system
  // picks). A host name is resolved and its first address used.
  Error Listen(const std::string& address);
  // The port actually bound, after Listen.
  int Port() const;
  // Serves until Stop(); blocks.
  void Run();
  // Ends Run() from any thread.
  void Stop();
  // The connection cap in force.
  int MaxConnections() const;

  struct Impl;  // the Beast side, in server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quellor::httpserver
