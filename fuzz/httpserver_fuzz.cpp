// Raw bytes to the real HTTP server on a loopback port, as a local client
// sends them: the server's own reading (heads, declared and chunked bodies,
// chunk lines, trailers, every limit), the peer check's early answer, the
// drain after a refusal and the router, with a few routes of each kind.
//
// Input: one flag byte, then the bytes sent on one connection. Flag bit 0
// makes the peer an outsider (a uid the gate refuses); bit 1 sends the
// bytes in two writes, the second after the server had a moment to answer
// the first. The client then says it sends no more and reads until the
// server closes; a server that never closes, that no longer answers a
// plain request on a new connection or that reports a fault of its HTTP
// layer (an exception it caught) is a finding, as is any crash.
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>  // for support/http_client.h
#include <sys/socket.h>
#include <unistd.h>

// Boost.Asio headers need <utility> first with Boost 1.74 under C++20.
#include <utility>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "httpserver/router.h"
#include "httpserver/server.h"
#include "support/fake_peers.h"
#include "support/http_client.h"

using namespace quellor;

namespace {

struct World {
  std::ostream nowhere{nullptr};
  LogSink log{nowhere};
  std::ostringstream faults;
  LogSink faultLog{faults};
  httpserver::Router router{log, faultLog};
  testing::FakeSocketOwners owners;
  testing::FakeUserDatabase users;
  peeraccess::Gate gate{owners, users, "quellor"};
  std::unique_ptr<httpserver::Server> server;
  std::thread io;
  int port = 0;
};

World* world = nullptr;

// Reads until the server closes; false when it does not within the limit,
// which leaves room for a machine busy with other work.
bool readToEnd(int fd) {
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // closed by the server: a refusal
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A plain request on a new connection gets its answer. A connection of
// the last input may still be on its way out (the server reads what is
// left of it for a moment): a few tries a second apart, so that only a
// server that stays deaf is a finding.
bool answersPlainRequest() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    try {
      if (testing::Request(world->port, "GET", "/t").status == 200) return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a plain request: %s\n", e.what());
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World;
  world->users.users[1000] = {"outsider", 1000};
  world->users.groups["quellor"] = {990, {}};
  httpserver::Group& g = world->router.AddGroup("/t");
  g.Handle("GET", "", [](httpserver::Context& ctx) { ctx.JSON(200, "\"ok\""); }, httpserver::Blocking::Never);
  g.PUT("/:name", [](httpserver::Context& ctx) { ctx.JSON(200, "\"" + std::to_string(ctx.Body().size()) + "\""); });
  g.Handle("POST", "/:name", [](httpserver::Context& ctx) { ctx.Data(200, "text/plain", ctx.Body()); },
           httpserver::Blocking::OnTools);
  // Every refused connection is answered: an allowance would park the
  // fuzzer's next ones for the park limit. The server's own time limits
  // (a request's read, a parked refusal) are set well below the client's
  // wait for the close, so that a connection still open at that wait is
  // one the server lost, not one it holds by its rules: the fuzzer's
  // connections come faster than any client's, and the table's crowding
  // rules apply to them now and then.
  world->server = std::make_unique<httpserver::Server>(
      world->router, world->gate,
      httpserver::ServerOptions{.readLimit = std::chrono::seconds(5),
                                .crowdedReadLimit = std::chrono::seconds(2),
                                .parkLimit = std::chrono::seconds(1),
                                .refusedPerSecond = 0});
  if (!world->server->Listen("127.0.0.1:0").ok()) std::abort();
  world->port = world->server->Port();
  world->io = std::thread([] { world->server->Run(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool outsider = (data[0] & 1) != 0;
  const bool twoWrites = (data[0] & 2) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  world->owners.Set({outsider ? 1000u : 0u, {}});
  const int fd = testing::ConnectLoopback(world->port);
  if (twoWrites) {
    sendAll(fd, bytes.substr(0, bytes.size() / 2));
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 5);
    sendAll(fd, bytes.substr(bytes.size() / 2));
  } else {
    sendAll(fd, bytes);
  }
  ::shutdown(fd, SHUT_WR);
  const bool ended = readToEnd(fd);
  ::close(fd);
  if (!ended) {
    std::fprintf(stderr, "the server kept the connection open after the client's end\n");
    std::abort();
  }

  // Read once the connection has ended: nothing writes to it meanwhile.
  if (!world->faults.str().empty()) {
    std::fprintf(stderr, "%s", world->faults.str().c_str());
    std::abort();
  }
  world->owners.Set({0, {}});
  if (!answersPlainRequest()) {
    std::fprintf(stderr, "the server no longer answers\n");
    std::abort();
  }
  return 0;
}
