// The HTTP/1.1 server around a Router. Event-driven: connections are read
// and written asynchronously on a couple of I/O threads, so an idle or slow
// connection costs no thread; handlers that may block on the network or wait
// on the host's tools run on threads started on demand (two sets, so that
// requests queued behind a hung tool hold none of the others' threads), the
// others (Blocking::Never) on the I/O thread itself.
//
// Every part of a request is bounded: the head (431), the body (413), and a
// chunked body's chunk lines and trailer fields, which must fit in the same
// read buffer as the head (431). A request over a limit is answered and its
// connection closed; whatever the HTTP layer throws ends at most that one
// connection, never the server.
//
// Who is on the other end of a connection is decided once, when it is
// accepted (peeraccess::Gate). A refused peer's request is answered by the
// router as soon as its head is in (403 on the defined routes), before any
// of its body is read, and the connection then closes: a refused peer costs
// its head and nothing more.
//
// A connection that brings no whole request within the read limit (idle or
// slow) is closed, sooner while many are open. The connection table is
// bounded, and so is each peer's share of it (one uid, members and root
// included). When it is full, a new connection makes room by closing, in
// this order: a refused peer's connection, the oldest idle one, the one
// that has been reading its request longest. A member over its share closes
// its own oldest connection that way, or is closed itself. A connection
// running a handler or streaming an answer is never closed to make room.
// A refused newcomer that finds the table full, its share taken or its
// allowance of answers (refusedPerSecond) used up is parked instead: held open, unread and unanswered, until the park limit. Closing
// it would only bring it back at once, and the connections waiting to be
// accepted are what a member's connection waits behind.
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
  std::uint64_t bodyLimit = 1 << 20;  // a larger body is answered 413
  // The request head at most, and so the read buffer: the chunk lines and
  // the trailer of a chunked body must fit in it too. A larger head is
  // answered 431.
  std::uint32_t headLimit = 8 << 10;
  // Open connections of one peer at most (by the uid that owns the client's
  // socket; the peers the kernel could not name count as one); 0: a quarter
  // of the connection cap, but at least kMinConnectionsPerPeer (and never
  // more than the cap).
  int maxConnectionsPerPeer = 0;
  // After an answer that refuses (a refused peer, a request over a limit)
  // the rest of what the client sends is read and dropped for up to this
  // long, so that the client reads the answer rather than a reset.
  std::chrono::milliseconds drainLimit{1000};
  // Refused peers' connections that find the table full (or their share
  // taken) are parked: held open and unread, at most this many (-1: as many
  // as the open-file limit leaves beside the table), each for parkLimit,
  // the oldest closed first when more come.
  int maxParked = -1;
  std::chrono::seconds parkLimit{30};
  // A refused peer's connections answered at most this many a second (and
  // as many at once); the others are parked. 0: no bound.
  double refusedPerSecond = 32;
};

inline constexpr int kMinConnectionsPerPeer = 64;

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
  // The connection cap in force, and each peer's share of it.
  int MaxConnections() const;
  int MaxConnectionsPerPeer() const;

  struct Impl;  // the Beast side, in server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quellor::httpserver
