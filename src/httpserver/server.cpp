// Boost.Asio headers need <utility> first with Boost 1.74 under C++20.
#include <utility>

#include "httpserver/server.h"

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "handler_threads.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace quellor::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

class Session;

// Files, pipes of child processes and the account API's connections need
// descriptors beside the connections.
constexpr rlim_t kDescriptorReserve = 64;

int connectionCap(const ServerOptions& options) {
  if (options.maxConnections > 0) return options.maxConnections;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  const rlim_t left = limit.rlim_cur > 2 * kDescriptorReserve ? limit.rlim_cur - kDescriptorReserve
                                                              : limit.rlim_cur / 2;
  return static_cast<int>(std::min<rlim_t>(left / 2, kMaxConnections));
}

// Descriptors left for parked connections beside the table and the reserve.
int parkCap(const ServerOptions& options, int cap) {
  if (options.maxParked >= 0) return options.maxParked;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return cap;
  const long long left = static_cast<long long>(limit.rlim_cur) - 2 * static_cast<long long>(kDescriptorReserve) - cap;
  return static_cast<int>(std::clamp<long long>(left, 0, 4 * kMaxConnections));
}

int perPeerCap(const ServerOptions& options, int cap) {
  if (options.maxConnectionsPerPeer > 0) return std::min(options.maxConnectionsPerPeer, cap);
  return std::min(cap, std::max(cap / 4, kMinConnectionsPerPeer));
}

// How a connection that may be closed to make room stands; lower goes first.
enum class Standing { Refused = 0, Idle = 1, Reading = 2 };
constexpr size_t kStandings = 3;

// The key a peer's connections are counted under: its uid, or one key for
// every peer the kernel could not name.
constexpr long long kUnknownPeer = -1;

// What a connection reads and drops at a time after a refusal.
constexpr size_t kDrainPiece = 4096;

}  // namespace

struct Server::Impl {
  Impl(Router& r, const peeraccess::Gate& g, ServerOptions o)
      : router(r),
        gate(g),
        options(o),
        cap(static_cast<size_t>(connectionCap(o))),
        peerCap(static_cast<size_t>(perPeerCap(o, static_cast<int>(cap)))),
        parkedCap(static_cast<size_t>(parkCap(o, static_cast<int>(cap)))),
        handlers(static_cast<size_t>(o.handlerThreads), static_cast<size_t>(o.handlerQueue)),
        toolHandlers(static_cast<size_t>(o.toolThreads), static_cast<size_t>(o.toolQueue)) {}

  static std::vector<std::unique_ptr<net::io_context>> makeLoops(int count) {
    std::vector<std::unique_ptr<net::io_context>> loops;
    for (int i = 0; i < std::max(1, count); ++i) loops.push_back(std::make_unique<net::io_context>(1));
    return loops;
  }

  void accept();
  // Takes a new connection into the table, making room as the table's
  // order says, or parks a refused one that finds no room.
  enum class Admit { Start, Park, Close };
  Admit admit(Session& session) EXCLUDES(connectionsMutex);
  // Closes the oldest parked connection; false when none is parked.
  bool closeOldestParked() EXCLUDES(connectionsMutex);
  // Closes the first connection in the table's order (only a refused
  // peer's with `refusedOnly`; only one of `peer`'s when given); false when
  // none may go.
  bool closeOne(bool refusedOnly, std::optional<long long> peer = std::nullopt) EXCLUDES(connectionsMutex);
  // The read limit for a connection that starts waiting now.
  std::chrono::seconds readLimit() const {
    return open.load() * 2 > cap ? options.crowdedReadLimit : options.readLimit;
  }
  // Runs one I/O loop until Stop(); a fault thrown by the HTTP layer ends
  // the connection it came from, not the loop.
  void runLoop(net::io_context& loop);

  Router& router;
  const peeraccess::Gate& gate;
  ServerOptions options;

  // The connection table; declared before the I/O context, so it outlives
  // the sessions that context still holds when it ends.
  const size_t cap;
  const size_t peerCap;
  // Read without the lock (a bound, not a count to act on exactly);
  // changed only with a session's counted_, under connectionsMutex.
  std::atomic<size_t> open{0};
  Mutex connectionsMutex;
  // The connections that may be closed to make room, by standing, oldest
  // first. A session takes itself out before it ends.
  std::array<std::list<Session*>, kStandings> closable GUARDED_BY(connectionsMutex);
  // Open connections by peer.
  std::map<long long, size_t> perPeer GUARDED_BY(connectionsMutex);
  // Refused peers' connections that found no room, oldest first: held
  // without being read until the park limit, so that closing them does not
  // bring them straight back to wait in the listen queue before a member.
  const size_t parkedCap;
  std::list<Session*> parked GUARDED_BY(connectionsMutex);
  // How many more of each refused peer's connections may be answered now:
  // refusedPerSecond come back each second, up to as many. A refused peer
  // that closes and connects again at once would otherwise keep the I/O
  // threads busy answering it.
  struct Allowance {
    double left;
    std::chrono::steady_clock::time_point at;
  };
  std::map<long long, Allowance> refusedAllowance GUARDED_BY(connectionsMutex);
  // Takes one answer from `peer`'s allowance; false when none is left.
  bool takeRefusedAnswer(long long peer) REQUIRES(connectionsMutex);

  // One event loop per I/O thread, run by that thread alone: a connection
  // stays on the loop that accepted it, so its steps take no shared lock
  // and wake no other thread (one loop shared by two threads cost GET /auth
  // a third of its rate). The first loop also accepts.
  std::vector<std::unique_ptr<net::io_context>> loops = makeLoops(options.ioThreads);
  net::io_context& ioc = *loops.front();
  size_t nextLoop = 0;  // on the first loop only
  tcp::acceptor acceptor{ioc};
  net::steady_timer retryTimer{ioc};
  HandlerThreads handlers;
  // Handlers that wait their turn on the host's tools: held apart, so that
  // requests queued behind a hung tool never take the threads of the others.
  HandlerThreads toolHandlers;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server)
      : stream_(std::move(socket)), buffer_(server.options.headLimit), server_(server) {
    beast::error_code ec;
    const tcp::endpoint remote = stream_.socket().remote_endpoint(ec);
    if (ec) {
      peer_.refusal = "peer unknown: " + ec.message();
      return;
    }
    remote_ = remote.address().to_string() + ":" + std::to_string(remote.port());
    const tcp::endpoint local = stream_.socket().local_endpoint(ec);
    if (ec) {
      peer_.refusal = "peer unknown: " + ec.message();
      return;
    }
    ends_ = peeraccess::Connection{peeraccess::AddressOf(local.data(), static_cast<socklen_t>(local.size())),
                                   peeraccess::AddressOf(remote.data(), static_cast<socklen_t>(remote.size()))};
    // Once per connection: every request on it is the same peer's.
    peer_ = server_.gate.Check(ends_);
  }

  ~Session() {
    MutexLock lock(server_.connectionsMutex);
    forgetLocked();
  }

  void start() { read(); }

  // Holds the connection, unread and unanswered, until the park limit;
  // called once, when the server parks it.
  void park() {
    parkTimer_.emplace(stream_.get_executor());
    parkTimer_->expires_after(server_.options.parkLimit);
    parkTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();
    });
  }

  // Ends the connection; on its own loop.
  void close() {
    {
      MutexLock lock(server_.connectionsMutex);
      forgetLocked();
    }
    if (parkTimer_) parkTimer_->cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  bool refused() const { return !peer_.admitted; }
  long long peerKey() const { return peer_.owner ? static_cast<long long>(*peer_.owner) : kUnknownPeer; }

  // The connection table's part of a session.
  bool counted_ GUARDED_BY(server_.connectionsMutex) = false;
  struct Place {
    Standing standing;
    std::list<Session*>::iterator entry;
  };
  std::optional<Place> place_ GUARDED_BY(server_.connectionsMutex);
  std::optional<std::list<Session*>::iterator> parkEntry_ GUARDED_BY(server_.connectionsMutex);

  // The lock of the table this session is in.
  Mutex& tableMutex() RETURN_CAPABILITY(server_.connectionsMutex) { return server_.connectionsMutex; }

  // Takes the session out of the count, the closable lists and the parked.
  void forgetLocked() REQUIRES(server_.connectionsMutex) {
    if (parkEntry_) {
      server_.parked.erase(*parkEntry_);
      parkEntry_.reset();
    }
    if (counted_) {
      counted_ = false;
      --server_.open;
      auto it = server_.perPeer.find(peerKey());
      if (it != server_.perPeer.end() && --it->second == 0) server_.perPeer.erase(it);
    }
    unplaceLocked();
  }

  void unplaceLocked() REQUIRES(server_.connectionsMutex) {
    if (place_) {
      server_.closable[static_cast<size_t>(place_->standing)].erase(place_->entry);
      place_.reset();
    }
  }

  auto executor() { return stream_.get_executor(); }

 private:
  // A refused peer's connection stays first to go for its whole life.
  void place(Standing standing) EXCLUDES(server_.connectionsMutex) {
    if (refused()) standing = Standing::Refused;
    MutexLock lock(server_.connectionsMutex);
    if (!counted_) return;  // being closed
    if (place_ && place_->standing == standing) return;
    unplaceLocked();
    auto& list = server_.closable[static_cast<size_t>(standing)];
    place_ = Place{standing, list.insert(list.end(), this)};
  }

  // Running a handler or streaming: not to be closed to make room.
  void unplace() EXCLUDES(server_.connectionsMutex) {
    MutexLock lock(server_.connectionsMutex);
    unplaceLocked();
  }

  void read() {
    parser_.emplace();
    parser_->header_limit(server_.options.headLimit);
    parser_->body_limit(server_.options.bodyLimit);
    // A read buffer grown by a large request goes back while the
    // connection waits for the next one.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    place(Standing::Idle);
    stream_.expires_after(server_.readLimit());
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  // A refused peer is answered on its head alone. A client that asks
  // before sending its body gets the go-ahead first.
  void onHeader(beast::error_code ec) {
    // A declared length over the limit is found with the head.
    const bool headIn = !ec || (ec == http::error::body_limit && parser_->is_header_done());
    if (!headIn) return onRead(ec);
    if (refused()) return answerRefusedPeer();
    if (ec) return onRead(ec);
    // A request is coming in: no longer the first to go when crowded.
    place(Standing::Reading);
    if (!beast::iequals(parser_->get()[http::field::expect], "100-continue")) return readBody();
    continueResponse_ = {};
    continueResponse_.version(11);
    continueResponse_.result(http::status::continue_);
    http::async_write(stream_, continueResponse_,
                      [self = shared_from_this()](beast::error_code wec, std::size_t) {
                        if (wec) return self->close();
                        self->readBody();
                      });
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->onRead(ec);
                     });
  }

  // The request as the router sees it, from the parsed head and `body`.
  Request requestOf(const http::request<http::string_body>& message, std::string body) const {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(body);
    request.remoteAddress = remote_;
    request.peer = peer_;
    request.ends = ends_;
    return request;
  }

  // The router answers a refused peer itself (403 on a defined route) on
  // the I/O thread; its body is never read.
  void answerRefusedPeer() {
    const auto& head = parser_->get();
    const unsigned version = head.version();
    Response response = server_.router.Serve(requestOf(head, {}));
    write(std::move(response), /*keepAlive=*/false, version, /*drainAfter=*/true);
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == beast::error::timeout) {
      return close();
    }
    if (ec == http::error::body_limit) return refuse(413);
    // A head, chunk line or trailer larger than the read buffer.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuse(431);
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::bad_target) {
      return refuse(400);
    }
    if (ec) return close();

    unplace();
    auto message = parser_->release();
    const bool keepAlive = message.keep_alive();
    const unsigned version = message.version();
    std::string body = std::move(message.body());
    Request request = requestOf(message, std::move(body));

    // A handler that cannot block answers right here; the others run on
    // a pool, so a wait on a child process or the network holds up no
    // connection, and hand the answer back to this connection's loop.
    const Blocking blocking = server_.router.BlockingOf(request);
    if (blocking == Blocking::Never) return write(server_.router.Serve(request), keepAlive, version);
    HandlerThreads& handlers = blocking == Blocking::OnTools ? server_.toolHandlers : server_.handlers;
    auto shared = std::make_shared<Request>(std::move(request));
    const bool taken = handlers.Submit([self = shared_from_this(), shared, keepAlive, version]() {
      Response response = self->server_.router.Serve(*shared);
      net::post(self->stream_.get_executor(),
                [self, response = std::move(response), keepAlive, version]() mutable {
                  self->write(std::move(response), keepAlive, version);
                });
    });
    if (!taken) write(server_.router.Busy(*shared), keepAlive, version);
  }

  void write(Response response, bool keepAlive, unsigned version, bool drainAfter = false) {
    if (response.stream) return startStream(std::move(response), version);
    // The answer is kept here while it is sent; the message only points at
    // its body, which may be a stored one shared with other answers.
    answer_ = std::move(response);
    response_ = {};
    response_.version(version);
    response_.result(static_cast<unsigned>(answer_.status));
    for (auto& [name, value] : answer_.headers) response_.set(name, value);
    const std::string_view body = answer_.Body();
    response_.body() = {body.data(), body.size()};
    response_.keep_alive(keepAlive);
    response_.prepare_payload();
    stream_.expires_after(server_.options.readLimit);
    http::async_write(stream_, response_,
                      [self = shared_from_this(), keepAlive, drainAfter](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        if (drainAfter) return self->drain();
                        if (!keepAlive) return self->close();
                        self->read();
                      });
  }

  // Sends the head of a streamed answer, then each piece as it comes; the
  // connection closes when the client goes away.
  void startStream(Response response, unsigned version) {
    answer_ = std::move(response);
    streamHead_ = {};
    streamHead_.version(version);
    streamHead_.result(static_cast<unsigned>(answer_.status));
    for (auto& [name, value] : answer_.headers) streamHead_.set(name, value);
    streamHead_.set(http::field::cache_control, "no-store");
    streamHead_.keep_alive(false);
    // No timeout while streaming: the client may watch for hours.
    stream_.expires_never();
    auto head = std::make_shared<http::response_serializer<http::empty_body>>(streamHead_);
    head->split(true);
    http::async_write_header(stream_, *head, [self = shared_from_this(), head](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->streaming_ = true;
      self->watchForClose();
      std::weak_ptr<Session> weak = self;
      self->answer_.stream->Start([weak](std::string piece) {
        if (auto session = weak.lock()) {
          net::post(session->executor(), [session, piece = std::move(piece)]() mutable {
            session->sendPiece(std::move(piece));
          });
        }
      });
    });
  }

  // The client sends nothing more on a streamed answer: a read that ends
  // says it went away.
  void watchForClose() {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code) {
      self->endStream();
    });
  }

  void sendPiece(std::string piece) {
    if (!streaming_) return;
    pieces_.push_back(std::move(piece));
    if (pieces_.size() == 1) writePiece();
  }

  void writePiece() {
    net::async_write(stream_.socket(), net::buffer(pieces_.front()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->endStream();
                       self->pieces_.pop_front();
                       if (!self->pieces_.empty()) self->writePiece();
                     });
  }

  void endStream() {
    if (!streaming_) return;
    streaming_ = false;
    // A piece being written stays until its write ends.
    answer_.stream->Stop();
    close();
  }

  // Answers a request that could not be read and closes the connection.
  void refuse(int status) {
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(status));
    response_.keep_alive(false);
    response_.prepare_payload();
    stream_.expires_after(server_.options.readLimit);
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  // After a refusal: says no more is coming, then reads and drops what the
  // client still sends, in pieces of the read buffer, until it closes or
  // the drain limit is up. Closing at once with unread bytes would reset the
  // connection, and the client might lose the answer.
  void drain() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    buffer_.clear();
    stream_.expires_after(server_.options.drainLimit);
    dropSome();
  }

  void dropSome() {
    stream_.async_read_some(buffer_.prepare(std::min(kDrainPiece, buffer_.max_size())),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->dropSome();
                            });
  }

  beast::tcp_stream stream_;
  std::optional<net::steady_timer> parkTimer_;
  // Bounded: the head, a chunk line or the trailer that does not fit ends
  // the read with buffer_overflow.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response answer_;
  http::response<http::span_body<const char>> response_;
  http::response<http::empty_body> continueResponse_;
  http::response<http::empty_body> streamHead_;
  bool streaming_ = false;
  std::list<std::string> pieces_;  // of a streamed answer, waiting to be sent
  Server::Impl& server_;
  std::string remote_;
  peeraccess::Connection ends_;
  peeraccess::Admission peer_;
};

// Splits "host:port" at the last colon; a bracketed host may hold colons.
Error splitHostPort(const std::string& address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error::InvalidInput("address " + address + ": missing port in address");
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Error::InvalidInput("address " + address + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error::InvalidInput("address " + address + ": too many colons in address");
  }
  return {};
}

}  // namespace

void Server::Impl::accept() {
  net::io_context& loop = *loops[nextLoop++ % loops.size()];
  acceptor.async_accept(loop, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors: an idle connection makes room. Otherwise try
      // again shortly rather than spin.
      if ((ec == net::error::no_descriptors || ec == net::error::no_buffer_space) && (closeOldestParked() || closeOne(false))) {
        return net::post(ioc, [this] { accept(); });
      }
      retryTimer.expires_after(std::chrono::milliseconds(100));
      retryTimer.async_wait([this](beast::error_code) { accept(); });
      return;
    }
    auto session = std::make_shared<Session>(std::move(socket), *this);
    switch (admit(*session)) {
      case Admit::Start:
        session->start();
        break;
      case Admit::Park:
        session->park();
        break;
      case Admit::Close:
        session->close();
        break;
    }
    accept();
  });
}

Server::Impl::Admit Server::Impl::admit(Session& session) {
  const long long peer = session.peerKey();
  bool overShare = false;
  bool parkedNow = false;
  std::shared_ptr<Session> parkedOut;
  {
    MutexLock lock(connectionsMutex);
    session.tableMutex().AssertHeld();  // a session is admitted by its own server
    auto share = perPeer.find(peer);
    overShare = share != perPeer.end() && share->second >= peerCap;
    // A refused newcomer takes no place another holds, nor more answers
    // than its allowance: it waits parked.
    if (session.refused() && (overShare || open.load() >= cap || !takeRefusedAnswer(peer))) {
      if (parkedCap == 0) return Admit::Close;
      while (parked.size() >= parkedCap) {
        Session* oldest = parked.front();
        oldest->tableMutex().AssertHeld();  // a parked session is one of this server's
        oldest->forgetLocked();
        if (auto out = oldest->weak_from_this().lock()) {
          parkedOut = std::move(out);
          break;
        }
      }
      session.parkEntry_ = parked.insert(parked.end(), &session);
      parkedNow = true;
    } else {
      session.counted_ = true;
      ++open;
      ++perPeer[peer];
    }
  }
  if (parkedNow) {
    if (parkedOut) net::post(parkedOut->executor(), [parkedOut] { parkedOut->close(); });
    return Admit::Park;
  }
  // The newcomer is in no closable list yet: it is never the one closed here.
  if (overShare && !closeOne(/*refusedOnly=*/false, peer)) return Admit::Close;
  while (open.load() > cap && closeOne(/*refusedOnly=*/false)) {
  }
  return Admit::Start;
}

bool Server::Impl::takeRefusedAnswer(long long peer) {
  const double rate = options.refusedPerSecond;
  if (rate <= 0) return true;
  const auto now = std::chrono::steady_clock::now();
  auto [it, fresh] = refusedAllowance.try_emplace(peer, Allowance{rate, now});
  Allowance& allowance = it->second;
  if (!fresh) {
    const double seconds = std::chrono::duration<double>(now - allowance.at).count();
    allowance.left = std::min(rate, allowance.left + seconds * rate);
    allowance.at = now;
  }
  if (allowance.left < 1) return false;
  allowance.left -= 1;
  return true;
}

bool Server::Impl::closeOldestParked() {
  std::shared_ptr<Session> victim;
  {
    MutexLock lock(connectionsMutex);
    while (!victim && !parked.empty()) {
      Session* oldest = parked.front();
      oldest->tableMutex().AssertHeld();  // a parked session is one of this server's
      oldest->forgetLocked();
      victim = oldest->weak_from_this().lock();
    }
  }
  if (!victim) return false;
  net::post(victim->executor(), [victim] { victim->close(); });
  return true;
}

bool Server::Impl::closeOne(bool refusedOnly, std::optional<long long> peer) {
  std::shared_ptr<Session> victim;
  {
    MutexLock lock(connectionsMutex);
    const size_t standings = refusedOnly ? 1 : kStandings;
    for (size_t standing = 0; standing < standings && !victim; ++standing) {
      auto& list = closable[standing];
      for (auto it = list.begin(); it != list.end() && !victim;) {
        Session* candidate = *it++;  // forgetLocked takes it out of the list
        if (peer && candidate->peerKey() != *peer) continue;
        candidate->tableMutex().AssertHeld();  // a session in this table is one of this server's
        candidate->forgetLocked();
        // Null when the session is ending already.
        victim = candidate->weak_from_this().lock();
      }
    }
  }
  if (!victim) return false;
  net::post(victim->executor(), [victim] { victim->close(); });
  return true;
}

void Server::Impl::runLoop(net::io_context& loop) {
  while (true) {
    try {
      loop.run();
      return;
    } catch (const std::exception& fault) {
      // The handler that threw, and with it its connection, is gone; the
      // loop goes on with the others.
      router.ReportFault(fault.what());
    } catch (...) {
      router.ReportFault("unknown exception");
    }
  }
}

Server::Server(Router& router, const peeraccess::Gate& gate, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, gate, options)) {}

Server::~Server() { Stop(); }

int Server::MaxConnections() const { return static_cast<int>(impl_->cap); }

int Server::MaxConnectionsPerPeer() const { return static_cast<int>(impl_->peerCap); }

Error Server::Listen(const std::string& address) {
  std::string host, portText;
  if (Error err = splitHostPort(address, host, portText); !err.ok()) return err;

  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), 0);
    candidates.emplace_back(tcp::v4(), 0);
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, "0", ec);
    if (ec) return Error::IOError("listen tcp " + address + ": lookup " + host + ": " + ec.message());
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }
  char* end = nullptr;
  unsigned long port = std::strtoul(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || port > 65535) {
    return Error::InvalidInput("listen tcp " + address + ": invalid port " + portText);
  }

  std::string lastError = "no address";
  for (tcp::endpoint endpoint : candidates) {
    endpoint.port(static_cast<unsigned short>(port));
    tcp::acceptor& acceptor = impl_->acceptor;
    acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.protocol() == tcp::v6() && host.empty()) {
      acceptor.set_option(net::ip::v6_only(false), ec);
    }
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) return {};
    lastError = ec.message();
  }
  impl_->acceptor.close(ec);
  return Error::IOError("listen tcp " + address + ": " + lastError);
}

int Server::Port() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::Run() {
  impl_->accept();
  // The other loops wait for connections until Stop().
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->loops.size(); ++i) {
    net::io_context& loop = *impl_->loops[i];
    keep.push_back(net::make_work_guard(loop));
    threads.emplace_back([this, &loop] { impl_->runLoop(loop); });
  }
  impl_->runLoop(impl_->ioc);
  for (auto& t : threads) t.join();
}

void Server::Stop() {
  for (auto& loop : impl_->loops) loop->stop();
}

}  // namespace quellor::httpserver
