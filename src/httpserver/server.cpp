// Boost.Asio headers need <utility> first with Boost 1.74 under C++20.
#include <utility>

#include "httpserver/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace quellor::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct Server::Impl {
  Impl(Router& r, ServerOptions o)
      : router(r),
        options(o),
        pool(static_cast<std::size_t>(o.handlerThreads)),
        toolPool(static_cast<std::size_t>(o.toolThreads)) {}

  void accept();

  Router& router;
  ServerOptions options;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::steady_timer retryTimer{ioc};
  net::thread_pool pool;
  net::thread_pool toolPool;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server)
      : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    }
  }

  void start() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(server_.options.bodyLimit);
    stream_.expires_after(server_.options.readLimit);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  // A client that asks before sending its body gets the go-ahead first.
  void onHeader(beast::error_code ec) {
    if (ec) return onRead(ec);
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

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == beast::error::timeout) {
      return close();
    }
    if (ec == http::error::body_limit) return refuse(400);
    if (ec == http::error::header_limit) return refuse(431);
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::bad_target) {
      return refuse(400);
    }
    if (ec) return close();

    auto message = parser_->release();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.remoteAddress = remote_;
    const bool keepAlive = message.keep_alive();
    const unsigned version = message.version();

    // A handler that cannot block answers right here; the others run on
    // a pool, so a wait on a child process or the network holds up no
    // connection, and hand the answer back to this connection's strand.
    const Blocking blocking = server_.router.BlockingOf(request);
    if (blocking == Blocking::Never) return write(server_.router.Serve(request), keepAlive, version);
    net::thread_pool& pool = blocking == Blocking::OnTools ? server_.toolPool : server_.pool;
    net::post(pool, [self = shared_from_this(), request = std::move(request), keepAlive, version]() {
      Response response = self->server_.router.Serve(request);
      net::post(self->stream_.get_executor(),
                [self, response = std::move(response), keepAlive, version]() mutable {
                  self->write(std::move(response), keepAlive, version);
                });
    });
  }

  void write(Response response, bool keepAlive, unsigned version) {
    response_ = {};
    response_.version(version);
    response_.result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers) response_.set(name, value);
    response_.body() = std::move(response.body);
    response_.keep_alive(keepAlive);
    response_.prepare_payload();
    stream_.expires_after(server_.options.readLimit);
    http::async_write(stream_, response_,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                        if (ec || !keepAlive) return self->close();
                        self->read();
                      });
  }

  // Answers a request that could not be read and closes the connection.
  void refuse(int status) {
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(status));
    response_.keep_alive(false);
    response_.prepare_payload();
    stream_.expires_after(server_.options.readLimit);
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code, std::size_t) {
      self->close();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  http::response<http::empty_body> continueResponse_;
  Server::Impl& server_;
  std::string remote_;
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
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      retryTimer.expires_after(std::chrono::milliseconds(100));
      retryTimer.async_wait([this](beast::error_code) { accept(); });
      return;
    }
    std::make_shared<Session>(std::move(socket), *this)->start();
    accept();
  });
}

Server::Server(Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, options)) {}

Server::~Server() {
  Stop();
  impl_->pool.join();
  impl_->toolPool.join();
}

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
  std::vector<std::thread> threads;
  for (int i = 1; i < impl_->options.ioThreads; ++i) {
    threads.emplace_back([this] { impl_->ioc.run(); });
  }
  impl_->ioc.run();
  for (auto& t : threads) t.join();
}

void Server::Stop() { impl_->ioc.stop(); }

}  // namespace quellor::httpserver
