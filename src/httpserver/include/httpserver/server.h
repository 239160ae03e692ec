// The HTTP/1.1 server around a Router. Event-driven: connections are read
// and written asynchronously on a couple of I/O threads, so an idle or slow
// connection costs no thread; handlers that may block on the network run on
// a separate pool, those that wait on the host's tools on another one, the
// others (Blocking::Never) on the I/O thread itself. A connection that brings no whole request within the
// read limit (idle or slow) is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "httpserver/router.h"

namespace quellor::httpserver {

struct ServerOptions {
  int ioThreads = 2;
  int handlerThreads = 64;  // handlers may wait seconds on the account API
  int toolThreads = 64;     // requests queued behind a tool wait up to its time limit
  std::chrono::seconds readLimit{60};  // from the last answer (or accept) to a whole request
  std::uint64_t bodyLimit = 1 << 20;    // a larger body is answered 400
};

class Server {
 public:
  explicit Server(Router& router, ServerOptions options = {});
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

  struct Impl;  // the Beast side, in server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quellor::httpserver
