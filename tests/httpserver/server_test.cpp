#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/router.h"
#include "httpserver/server.h"
#include "support/fake_peers.h"
#include "support/http_client.h"

namespace quellor::httpserver {
namespace {

using quellor::testing::Request;
using quellor::testing::RawRequest;

// Admits every peer as root: for the tests that are not about who may call.
const peeraccess::Gate& rootGate() {
  static quellor::testing::RootGate root;
  return root.gate;
}

// A router with one group behind a middleware that refuses requests
// carrying "X-Refuse", served on an ephemeral loopback port.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Group& g = router_.AddGroup("/g");
    g.Use([](Context& ctx) {
      if (ctx.Header("x-refuse")) {
        ctx.AttachError("refused by middleware");
        ctx.AbortWithStatus(401);
      }
    });
    g.GET("", [](Context& ctx) { ctx.JSON(200, "\"root\""); });
    g.GET("/fixed", [](Context& ctx) { ctx.JSON(200, "\"fixed\""); });
    g.GET("/:name", [](Context& ctx) { ctx.JSON(200, "name=" + ctx.Param("name")); });
    g.PUT("/:name/:proto", [](Context& ctx) {
      ctx.JSON(200, ctx.Param("name") + "|" + ctx.Param("proto") + "|" + ctx.Body());
    });
    g.GET("/fault", [](Context&) { throw std::runtime_error("template unreadable"); });
    g.GET("/late-fault", [](Context& ctx) {
      ctx.JSON(400, "\"set first\"");
      throw std::runtime_error("after the answer");
    });
    // Holds its thread until the test opens the gate. The wait is bounded
    // only so that a server which serialises requests fails the test
    // instead of hanging it.
    g.GET("/gated", [this](Context& ctx) {
      {
        std::lock_guard<std::mutex> lock(gateMutex_);
        ++gateEntered_;
      }
      gateChanged_.notify_all();
      gateOpen_.wait_for(kGuard);
      ++gateLeft_;
      ctx.JSON(200, "\"gated\"");
    });

    server_ = std::make_unique<Server>(router_, peerGate_);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    port_ = server_->Port();
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    openGate();
    server_->Stop();
    thread_.join();
  }

  void openGate() {
    if (!gateOpened_.exchange(true)) gate_.set_value();
  }
  // Whether `count` handlers are inside /g/gated before the guard runs out.
  bool waitGateEntered(int count) {
    std::unique_lock<std::mutex> lock(gateMutex_);
    return gateChanged_.wait_for(lock, kGuard, [&] { return gateEntered_ >= count; });
  }

  static constexpr std::chrono::seconds kGuard{60};
  std::promise<void> gate_;
  std::shared_future<void> gateOpen_ = gate_.get_future().share();
  std::atomic<bool> gateOpened_{false};
  std::mutex gateMutex_;
  std::condition_variable gateChanged_;
  int gateEntered_ = 0;
  std::atomic<int> gateLeft_{0};

  std::ostringstream log_;
  std::ostringstream faults_;
  LogSink logSink_{log_};
  LogSink faultSink_{faults_};
  // Root unless a test says otherwise.
  quellor::testing::FakeSocketOwners owners_;
  quellor::testing::FakeUserDatabase users_;
  peeraccess::Gate peerGate_{owners_, users_, "quellor"};
  Router router_{logSink_, faultSink_};
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ServerTest, RoutingTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/g", 200, "\"root\"", ""},
      {"GET", "/g/fixed", 200, "\"fixed\"", ""},  // a literal segment wins over a parameter
      {"GET", "/g/a%20b", 200, "name=a b", ""},    // parameters come from the decoded path
      {"GET", "/g/x?q=1", 200, "name=x", ""},
      {"GET", "/g/a%2Fb", 404, "404 page not found", ""},  // an encoded slash splits the segment
      {"PUT", "/g/s/OpenVPN", 200, "s|OpenVPN|", ""},
      {"POST", "/g", 404, "404 page not found", ""},  // another method: 404, never 405
      {"GET", "/nowhere", 404, "404 page not found", ""},
      {"GET", "/g//x", 404, "404 page not found", ""},
      {"GET", "/g/", 301, "", "/g"},
      {"GET", "/g/x/", 301, "", "/g/x"},
      {"PUT", "/g/s/p/", 307, "", "/g/s/p"},
      {"GET", "/g/a%20b/?x=1", 301, "", "/g/a%20b?x=1"},
      {"DELETE", "/g/", 404, "404 page not found", ""},  // no DELETE route to redirect to
      {"GET", "/g/%zz", 400, "400 Bad Request", ""},
  };
  for (const Case& c : cases) {
    auto answer = Request(port_, c.method, c.target);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.Header("Location"), c.location);
    if (c.status == 200) {
      EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8");
    }
    if (c.status == 404) {
      EXPECT_EQ(answer.Header("Content-Type"), "text/plain");
    }
  }
}

TEST_F(ServerTest, UndefinedPathsSkipTheGroupMiddleware) {
  auto answer = Request(port_, "GET", "/g/a/b", {"X-Refuse: 1"});
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(log_.str().find("refused"), std::string::npos);
}

TEST_F(ServerTest, MiddlewareEndsTheChainAndItsErrorsReachTheLog) {
  auto answer = Request(port_, "GET", "/g/fixed", {"X-Refuse: yes"});
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.Header("Content-Length"), "0");
  const std::string line = log_.str();
  EXPECT_NE(line.find(" | 401 | "), std::string::npos) << line;
  EXPECT_NE(line.find("127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find("GET /g/fixed | refused by middleware\n"), std::string::npos) << line;
}

// A peer the gate refuses gets 403 on every defined route before any
// middleware or handler runs, whichever pool the route would use; the
// router's own answers stay as they are. The gate is asked once per
// connection, not per request.
TEST_F(ServerTest, RefusedPeerIsAnswered403OnDefinedRoutesOnly) {
  owners_.Set({1000, {}});
  users_.users[1000] = {"ann", 1000};
  users_.groups["quellor"] = {990, {"bob"}};
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/g", 403, R"({"status":"Permission denied"})"},
      {"GET", "/g/fixed", 403, R"({"status":"Permission denied"})"},
      {"PUT", "/g/s/p", 403, R"({"status":"Permission denied"})"},
      {"GET", "/g/gated", 403, R"({"status":"Permission denied"})"},  // a pool route: not held
      {"GET", "/g/fault", 403, R"({"status":"Permission denied"})"},
      {"GET", "/nowhere", 404, "404 page not found"},
      {"POST", "/g", 404, "404 page not found"},
      {"GET", "/g/", 301, ""},
  };
  for (const auto& c : cases) {
    auto answer = Request(port_, c.method, c.target, {"X-Refuse: 1"});
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (c.status == 403) {
      EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8");
    }
  }
  EXPECT_EQ(log_.str().find("refused by middleware"), std::string::npos);
  EXPECT_EQ(faults_.str(), "");
  {
    std::lock_guard<std::mutex> lock(gateMutex_);
    EXPECT_EQ(gateEntered_, 0);
  }
  EXPECT_NE(log_.str().find("| 403 | "), std::string::npos);
  EXPECT_NE(log_.str().find("GET /g/fixed | uid 1000 (ann) is not in the group quellor\n"), std::string::npos)
      << log_.str();

  // Joining the group counts from the next connection on.
  users_.groups["quellor"].members.push_back("ann");
  const size_t askedBefore = owners_.Asked().size();
  auto two = RawRequest(port_,
                        "GET /g/one HTTP/1.1\r\nHost: x\r\n\r\n"
                        "GET /g/two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(two.status, 200);
  EXPECT_EQ(two.body, "name=one");
  EXPECT_NE(log_.str().find("| 200 | "), std::string::npos);
  const auto asked = owners_.Asked();
  ASSERT_EQ(asked.size(), askedBefore + 1);
  EXPECT_EQ(asked.back().local.ToString(), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(asked.back().peer.family, AF_INET);
}

TEST_F(ServerTest, FaultIsAnswered500AndTheServerGoesOn) {
  auto answer = Request(port_, "GET", "/g/fault");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  EXPECT_NE(faults_.str().find("template unreadable"), std::string::npos);

  // An answer set before the fault is the one sent.
  auto late = Request(port_, "GET", "/g/late-fault");
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.body, "\"set first\"");

  EXPECT_EQ(Request(port_, "GET", "/g").status, 200);
}

TEST_F(ServerTest, PersistentConnectionServesSeveralRequests) {
  auto answer = RawRequest(port_,
                           "GET /g/one HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /g/two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.body, "name=one");  // the first answer; the second follows on the stream
}

TEST_F(ServerTest, ClientThatWaitsForContinueGetsItAndThenTheAnswer) {
  int fd = quellor::testing::ConnectLoopback(port_);
  const std::string head =
      "PUT /g/a/b HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
      "Connection: close\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  ::send(fd, "body", 4, MSG_NOSIGNAL);
  std::string rest;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) rest.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(rest.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(rest.substr(rest.size() - 8), "a|b|body");
}

// A chunked PUT to /g/a/b whose chunks are `chunks` and whose trailer
// section is `trailer` (fields, each ending in CRLF).
std::string chunked(const std::vector<std::string>& chunks, const std::string& trailer) {
  std::string raw = "PUT /g/a/b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (const std::string& chunk : chunks) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    raw += size + chunk + "\r\n";
  }
  return raw + "0\r\n" + trailer + "\r\n";
}

std::string manyFields(size_t count) {
  std::string fields;
  for (size_t i = 0; i < count; ++i) fields += "t" + std::to_string(i) + ": v\r\n";
  return fields;
}

// Every part of a request is bounded, a chunked body's trailer included;
// a request over a limit gets its 4xx, and the server goes on serving.
TEST_F(ServerTest, EveryPartOfARequestIsBounded) {
  const std::string mib((1 << 20) + 1, 'x');
  const struct {
    const char* name;
    std::string raw;
    int status;
    const char* body;
  } cases[] = {
      {"declared body over the limit",
       "PUT /g/a/b HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(mib.size()) + "\r\n\r\n" + mib, 413, ""},
      {"chunked body over the limit", chunked({mib.substr(0, 600000), mib.substr(0, 600000)}, ""), 413, ""},
      {"head over the limit", "GET /g HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'h') + "\r\n\r\n", 431, ""},
      {"trailer field of 64 KiB", chunked({"body"}, "X-Trail: " + std::string(65536, 't') + "\r\n"), 431, ""},
      {"trailer of 100,000 fields", chunked({"body"}, manyFields(100000)), 431, ""},
      {"chunk line over the limit", "PUT /g/a/b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4;" +
                                        std::string(9000, 'e') + "\r\nbody\r\n0\r\n\r\n", 431, ""},
      {"small trailer and chunks", chunked({"bo", "dy"}, "X-Trail: t\r\n"), 200, "a|b|body"},
      {"body at the limit", chunked({mib.substr(1)}, ""), 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = quellor::testing::RawRequest(port_, c.raw);
    EXPECT_EQ(answer.status, c.status);
    if (c.body) {
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(Request(port_, "GET", "/g").status, 200);
  }
  EXPECT_EQ(faults_.str(), "");
}

// Whether the server ended the connection: readable, and the read gives
// the end, within `waitMs`. What the server sent first is passed over.
bool closedByServer(int fd, int waitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
  }
}

// A refused peer is answered on its head: 403 arrives while its body has
// not been sent, no 100 Continue comes first, and the connection ends.
TEST_F(ServerTest, RefusedPeerIsAnsweredBeforeItsBody) {
  owners_.Set({1000, {}});
  users_.users[1000] = {"ann", 1000};
  users_.groups["quellor"] = {990, {}};
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    int fd = quellor::testing::ConnectLoopback(port_);
    const std::string head = std::string("PUT /g/a/b HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n") + expect + "\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (got.find(R"("Permission denied"})") == std::string::npos && ::poll(&p, 1, 5000) == 1) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 403") << got;
    EXPECT_TRUE(closedByServer(fd, 5000));
    ::close(fd);
  }
  EXPECT_EQ(faults_.str(), "");
}

// Neither idle nor stalled connections nor handlers that hold their
// threads keep a well-behaved client from its answer: it arrives while
// every blocked handler is still waiting.
TEST_F(ServerTest, AnswersWhileManyConnectionsIdleOrStallAndHandlersBlock) {
  std::vector<int> held;
  for (int i = 0; i < 200; ++i) {
    int fd = quellor::testing::ConnectLoopback(port_);
    if (i % 2 == 1) {
      // A client that sends half a request and then stalls.
      const char partial[] = "GET /g HTTP/1.1\r\nHost: slow";
      ::send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL);
    }
    held.push_back(fd);
  }
  // More blocked handlers than the server has I/O threads.
  constexpr int kBlocked = 4;
  std::vector<std::thread> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.emplace_back([this] { Request(port_, "GET", "/g/gated"); });
  }
  const bool allBlocked = waitGateEntered(kBlocked);
  if (!allBlocked) openGate();  // fails below without waiting out every guard

  auto answer = Request(port_, "GET", "/g");
  const int leftBeforeAnswer = gateLeft_;
  openGate();
  for (auto& t : blocked) t.join();
  for (int fd : held) ::close(fd);

  EXPECT_TRUE(allBlocked);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "\"root\"");
  EXPECT_EQ(leftBeforeAnswer, 0);
  EXPECT_EQ(gateLeft_, kBlocked);
}

// Handlers that cannot block are served on the I/O thread, saving the
// hand-off to the pool and back; those that may block still go to the pool,
// so with a single I/O thread a stuck one holds up nobody.
TEST(ServerThreadsTest, QuickHandlersRunOnTheIoThreadBlockingOnesOnThePool) {
  std::ostringstream sink;
  LogSink lines{sink};
  Router router(lines, lines);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> blockingRanOn;
  std::atomic<bool> blockingDone{false};
  std::thread::id quickRanOn;
  Group& g = router.AddGroup("/t");
  g.Handle("GET", "/quick", [&](Context& ctx) {
    quickRanOn = std::this_thread::get_id();
    ctx.JSON(200, "\"quick\"");
  }, Blocking::Never);
  g.GET("/blocking", [&](Context& ctx) {
    blockingRanOn.set_value(std::this_thread::get_id());
    // Bounded, so a server that ran this on its only I/O thread fails the
    // test instead of hanging it.
    released.wait_for(std::chrono::seconds(60));
    blockingDone = true;
    ctx.JSON(200, "\"blocking\"");
  });

  Server server(router, rootGate(), ServerOptions{.ioThreads = 1});
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  const int port = server.Port();
  std::thread io([&server] { server.Run(); });
  const std::thread::id ioThread = io.get_id();

  std::thread slowClient([port] { Request(port, "GET", "/t/blocking"); });
  const std::thread::id blockingThread = blockingRanOn.get_future().get();
  auto answer = Request(port, "GET", "/t/quick");
  const bool answeredWhileBlocked = !blockingDone;
  release.set_value();
  slowClient.join();
  server.Stop();
  io.join();

  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answeredWhileBlocked);
  EXPECT_EQ(quickRanOn, ioThread);
  EXPECT_NE(blockingThread, ioThread);
}

// Blocking handlers get threads on demand up to a bound, then a short
// queue; past both the server answers 503 at once instead of letting
// requests pile up without end.
TEST(ServerThreadsTest, PastTheThreadsAndTheQueueRequestsAreAnsweredBusy) {
  std::ostringstream log;
  LogSink lines{log};
  Router router(lines, lines);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  router.AddGroup("/t").GET("/blocking", [&](Context& ctx) {
    ++entered;
    released.wait_for(std::chrono::seconds(10));  // bounded: a failing server ends the test
    ctx.JSON(200, "\"done\"");
  });
  // No queue, so that "full" is observable: both threads inside the handler.
  Server server(router, rootGate(), ServerOptions{.handlerThreads = 2, .handlerQueue = 0});
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  const int port = server.Port();
  std::thread io([&server] { server.Run(); });

  std::vector<std::future<quellor::testing::HttpAnswer>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::async(std::launch::async, [port] { return Request(port, "GET", "/t/blocking"); }));
  }
  for (int i = 0; i < 6000 && entered < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(entered, 2) << "the two blocking requests never reached their handler";
  auto busy = Request(port, "GET", "/t/blocking");
  release.set_value();
  std::vector<int> statuses;
  for (auto& w : waiting) statuses.push_back(w.get().status);
  server.Stop();
  io.join();

  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"status":"Service busy"})");
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  EXPECT_NE(log.str().find("| 503 |"), std::string::npos);
}

// Above the connection cap the oldest idle connections are closed, so idle
// connections cannot keep a client that asks out.
TEST(ServerConnectionsTest, OldestIdleConnectionsMakeRoomForNewOnes) {
  std::ostringstream log;
  LogSink lines{log};
  Router router(lines, lines);
  router.AddGroup("/t").Handle("GET", "", [](Context& ctx) { ctx.JSON(200, "\"ok\""); }, Blocking::Never);
  Server server(router, rootGate(), ServerOptions{.maxConnections = 8});
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  const int port = server.Port();
  std::thread io([&server] { server.Run(); });

  std::vector<int> held;
  for (int i = 0; i < 20; ++i) held.push_back(quellor::testing::ConnectLoopback(port));
  auto answer = Request(port, "GET", "/t");
  std::vector<bool> closed;
  for (size_t i = 0; i < held.size(); ++i) closed.push_back(closedByServer(held[i], i < 12 ? 5000 : 100));
  for (int fd : held) ::close(fd);
  server.Stop();
  io.join();

  EXPECT_EQ(server.MaxConnections(), 8);
  EXPECT_EQ(answer.status, 200);
  std::vector<bool> want(20, true);
  for (size_t i = 13; i < 20; ++i) want[i] = false;  // the newest stay
  EXPECT_EQ(closed, want);
}

// Each peer has its share of the table, and a full table closes refused
// peers' connections before a member's. A refused peer past its share, or
// one that finds the table full, is parked: held unanswered until the park
// limit, the oldest parked closed first when too many are. A member who
// asks while outsiders hold the table is answered, and its idle connection
// stays; a member past its share closes its own oldest.
TEST(ServerConnectionsTest, PeersHaveTheirShareAndRefusedPeersGoFirst) {
  std::ostringstream log;
  LogSink lines{log};
  Router router(lines, lines);
  router.AddGroup("/t").Handle("GET", "", [](Context& ctx) { ctx.JSON(200, "\"ok\""); }, Blocking::Never);
  quellor::testing::FakeSocketOwners owners;
  quellor::testing::FakeUserDatabase users;
  users.users[1000] = {"ann", 1000};
  users.users[1001] = {"bob", 1001};
  users.groups["quellor"] = {990, {}};
  peeraccess::Gate gate{owners, users, "quellor"};
  Server server(router, gate,
                ServerOptions{.crowdedReadLimit = std::chrono::seconds(30), .maxConnections = 8,
                              .maxConnectionsPerPeer = 4, .maxParked = 2, .parkLimit = std::chrono::seconds(4)});
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  const int port = server.Port();
  std::thread io([&server] { server.Run(); });

  // Opens a connection as `uid` that has sent half a head, once the server
  // has asked who it is.
  std::vector<int> opened;
  auto open = [&](uid_t uid) {
    owners.Set({uid, {}});
    const size_t asked = owners.Asked().size();
    int fd = quellor::testing::ConnectLoopback(port);
    opened.push_back(fd);
    const char partial[] = "GET /t HTTP/1.1\r\nHost: slow";
    ::send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL);
    for (int i = 0; i < 500 && owners.Asked().size() == asked; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fd;
  };
  auto stillOpen = [](const std::vector<int>& fds) {
    std::vector<bool> held;
    for (int fd : fds) held.push_back(!closedByServer(fd, 50));
    return held;
  };
  const int memberIdle = open(0);
  std::vector<int> ann, bob;
  for (int i = 0; i < 4; ++i) ann.push_back(open(1000));
  const int annParked = open(1000);  // past its share
  for (int i = 0; i < 3; ++i) bob.push_back(open(1001));  // the table is full
  const int bobParked = open(1001);
  const auto parkedHeld = stillOpen({annParked, bobParked});
  const int annParkedLast = open(1000);  // one parked too many: the oldest goes
  const bool oldestParkedClosed = closedByServer(annParked, 1000);

  owners.Set({0, {}});
  const auto answer = Request(port, "GET", "/t");
  const bool oldestRefusedClosed = closedByServer(ann[0], 1000);
  const auto othersOpen = stillOpen({memberIdle, ann[1], ann[2], ann[3], bob[0], bob[1], bob[2], bobParked});
  const bool parkedEnd = closedByServer(bobParked, 8000) && closedByServer(annParkedLast, 1000);

  // Root past its share closes its own oldest connection.
  for (int fd : {ann[1], ann[2], ann[3], bob[0], bob[1], bob[2]}) ::shutdown(fd, SHUT_RDWR);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 4; ++i) open(0);
  const bool memberOldestClosed = closedByServer(memberIdle, 1000);
  const auto membersOpen = stillOpen(std::vector<int>(opened.end() - 4, opened.end()));

  for (int fd : opened) ::close(fd);
  server.Stop();
  io.join();

  EXPECT_EQ(server.MaxConnectionsPerPeer(), 4);
  EXPECT_EQ(parkedHeld, std::vector<bool>(2, true));
  EXPECT_TRUE(oldestParkedClosed);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(oldestRefusedClosed);
  EXPECT_EQ(othersOpen, std::vector<bool>(8, true));
  EXPECT_TRUE(parkedEnd);
  EXPECT_TRUE(memberOldestClosed);
  EXPECT_EQ(membersOpen, std::vector<bool>(4, true));
}

// A refused peer that connects again and again is answered at its
// allowance's pace; the connections past it wait parked, unanswered, while
// a member is served at once.
TEST(ServerConnectionsTest, RefusedPeersAreAnsweredAtTheirAllowancesPace) {
  std::ostringstream log;
  LogSink lines{log};
  Router router(lines, lines);
  router.AddGroup("/t").Handle("GET", "", [](Context& ctx) { ctx.JSON(200, "\"ok\""); }, Blocking::Never);
  quellor::testing::FakeSocketOwners owners;
  quellor::testing::FakeUserDatabase users;
  users.users[1000] = {"ann", 1000};
  users.groups["quellor"] = {990, {}};
  peeraccess::Gate gate{owners, users, "quellor"};
  Server server(router, gate, ServerOptions{.parkLimit = std::chrono::seconds(2), .refusedPerSecond = 3});
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  const int port = server.Port();
  std::thread io([&server] { server.Run(); });

  owners.Set({1000, {}});
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(Request(port, "GET", "/t").status);
  // Past the allowance: no answer while parked, then the end.
  int fd = quellor::testing::ConnectLoopback(port);
  const std::string raw = "GET /t HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  const bool answeredAtOnce = ::poll(&p, 1, 500) == 1;
  char byte;
  const bool endedUnanswered = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
  ::close(fd);
  owners.Set({0, {}});
  const int member = Request(port, "GET", "/t").status;
  server.Stop();
  io.join();

  EXPECT_EQ(statuses, (std::vector<int>{403, 403, 403}));
  EXPECT_FALSE(answeredAtOnce);
  EXPECT_TRUE(endedUnanswered);
  EXPECT_EQ(member, 200);
}

TEST(ServerThreadsTest, RequestsTheRouterAnswersItselfNeverBlock) {
  std::ostringstream sink;
  LogSink lines{sink};
  Router router(lines, lines);
  auto nothing = [](Context&) {};
  router.AddGroup("/g")
      .Handle("GET", "", nothing, Blocking::Never)
      .GET("/:name", nothing)
      .Handle("PUT", "/:a/:b", nothing, Blocking::Never)
      .Handle("DELETE", "/:a/:b", nothing, Blocking::OnTools);
  const struct {
    const char* method;
    const char* target;
    Blocking blocking;
  } cases[] = {
      {"GET", "/g", Blocking::Never},
      {"GET", "/g/x", Blocking::Maybe},
      {"GET", "/g/x?wait=1", Blocking::Maybe},
      {"GET", "/g%2Fx", Blocking::Maybe},  // decoded as the router serves it
      {"PUT", "/g/a/b", Blocking::Never},
      {"DELETE", "/g/a/b", Blocking::OnTools},
      {"GET", "/g/x/", Blocking::Never},   // redirect
      {"POST", "/g", Blocking::Never},     // 404
      {"GET", "/g/%zz", Blocking::Never},  // malformed escape: 400
  };
  for (const auto& c : cases) {
    httpserver::Request request;
    request.method = c.method;
    request.target = c.target;
    request.peer.admitted = true;
    EXPECT_EQ(router.BlockingOf(request), c.blocking) << c.method << " " << c.target;
    // A refused peer's request is answered on the I/O thread, whatever its route.
    request.peer.admitted = false;
    EXPECT_EQ(router.BlockingOf(request), Blocking::Never) << c.method << " " << c.target;
  }
}

// Requests held by a hung tool take only the tool pool's threads: with all
// of them taken, the other routes are still served.
TEST(ServerThreadsTest, HandlersWaitingOnToolsHoldNoThreadOfTheOthers) {
  std::ostringstream sink;
  LogSink lines{sink};
  Router router(lines, lines);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  Group& g = router.AddGroup("/t");
  g.Handle("DELETE", "", [&](Context& ctx) {
    ++waiting;
    released.wait_for(std::chrono::seconds(10));
    ctx.JSON(200, "\"down\"");
  }, Blocking::OnTools);
  g.GET("/list", [](Context& ctx) { ctx.JSON(200, "\"list\""); });

  Server server(router, rootGate(), ServerOptions{.ioThreads = 1, .handlerThreads = 1, .toolThreads = 2});
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  const int port = server.Port();
  std::thread io([&server] { server.Run(); });
  std::vector<std::thread> held;
  for (int i = 0; i < 3; ++i) held.emplace_back([port] { Request(port, "DELETE", "/t"); });
  while (waiting < 2) std::this_thread::yield();
  auto answer = Request(port, "GET", "/t/list");
  const int waitingWhenAnswered = waiting;
  release.set_value();
  for (auto& t : held) t.join();
  server.Stop();
  io.join();

  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(waitingWhenAnswered, 2);  // the third still queued behind the tools
}

TEST(ServerListenTest, AddressErrors) {
  std::ostringstream sink;
  LogSink lines{sink};
  Router router(lines, lines);
  Server first(router, rootGate());
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());

  for (const std::string& address : {taken, std::string("127.0.0.1"), std::string("::1:80"),
                                     std::string("127.0.0.1:99999"), std::string("256.0.0.1:80")}) {
    Server other(router, rootGate());
    EXPECT_FALSE(other.Listen(address).ok()) << address;
  }
}

TEST(ServerListenTest, EmptyHostListensEverywhereOnAPickedPort) {
  std::ostringstream sink;
  LogSink lines{sink};
  Router router(lines, lines);
  Server server(router, rootGate());
  ASSERT_TRUE(server.Listen(":0").ok());
  EXPECT_GT(server.Port(), 0);
}

}  // namespace
}  // namespace quellor::httpserver
