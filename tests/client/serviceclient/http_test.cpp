#include "serviceclient/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quellor::serviceclient::http {
namespace {

int listenOnLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Takes one connection, reads the request head and answers with `pieces`,
// each sent on its own after a pause so that the client gets them in
// separate reads; then closes.
class RawServer {
 public:
  explicit RawServer(std::vector<std::string> pieces) {
    listenFd_ = listenOnLoopback(4, port_);
    thread_ = std::thread([this, pieces = std::move(pieces)] {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[4096];
      while (received_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
      for (const std::string& piece : pieces) {
        ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::close(fd);
    });
  }
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
  }
  int port() const { return port_; }
  // What arrived up to the end of the request head, once the answer is sent.
  std::string Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int listenFd_;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

Exchange get(int port) { return Send("127.0.0.1", port, Request{"GET", "/x", {}, std::nullopt}); }

TEST(HttpClientTest, ReadsAnswersHoweverTheyAreFramedAndSplit) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"length, head and body split mid-line",
       {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 11\r\n\r", "\nhello", " world"}, 200, "hello world"},
      {"chunked, split inside sizes and data",
       {"HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "lo\r\n1", "0;ext=1\r\n",
        "0123456789abcdef\r\n0\r\nX-Trailer: 1\r\n\r\n"},
       401, "hello0123456789abcdef"},
      {"no length: the close ends the body", {"HTTP/1.1 200 OK\r\n\r\n", "[1,", "2]"}, 200, "[1,2]"},
      {"interim answer first", {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"}, 204,
       ""},
      {"more bytes than the length are not body", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"},
       200, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.pieces);
    const Exchange got = get(server.port());
    EXPECT_TRUE(got.err.ok()) << got.err.message();
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
}

// An answer cut short keeps its status, with the reason it is incomplete;
// no answer at all has no status.
TEST(HttpClientTest, AnswersCutShort) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"closed before any byte", {}, 0, "Server returned nothing (no headers, no data)"},
      {"closed inside the head", {"HTTP/1.1 200 OK\r\nContent-"}, 0, "Weird server reply"},
      {"not HTTP", {"SSH-2.0-x\r\n\r\n"}, 0, "Weird server reply"},
      {"body shorter than its length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, 200,
       "Transferred a partial file"},
      {"chunked without its last chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
       200, "Transferred a partial file"},
      {"a length far beyond what comes", {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\nabc"},
       200, "Transferred a partial file"},
      {"bad chunk size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, 200,
       "Weird server reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.pieces);
    const Exchange got = get(server.port());
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err.message(), c.err);
    EXPECT_FALSE(got.refused);
  }
}

TEST(HttpClientTest, SendsTheRequestAsGiven) {
  RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  Send("127.0.0.1", server.port(), Request{"PUT", "/a%20b", {{"Authorization", "Token t"}}, ""});
  EXPECT_EQ(server.Received(), "PUT /a%20b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                   "\r\nAuthorization: Token t\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpClientTest, NothingListeningIsRefused) {
  int port;
  ::close(listenOnLoopback(1, port));
  const Exchange got = get(port);
  EXPECT_TRUE(got.refused);
  EXPECT_EQ(got.status, 0);
}

// A listener whose queue is full drops new connection attempts, so the
// connect hangs until the limit.
TEST(HttpClientTest, ConnectingEndsAtTheLimit) {
  int port;
  const int fd = listenOnLoopback(0, port);
  std::vector<int> queued;
  for (int i = 0; i < 2; ++i) {  // fill the accept queue
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Exchange got = Send("127.0.0.1", port, Request{"GET", "/", {}, std::nullopt},
                            Limits{std::chrono::milliseconds(200)});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err.message(), "Timeout was reached");
  EXPECT_FALSE(got.refused);
  for (const int c : queued) ::close(c);
  ::close(fd);
}

// Takes one connection, reads the request head, sends `first` and then
// nothing more until the client goes away.
class StallingServer {
 public:
  explicit StallingServer(std::string first) {
    listenFd_ = listenOnLoopback(4, port_);
    thread_ = std::thread([this, first = std::move(first)] {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    });
  }
  ~StallingServer() {
    thread_.join();
    ::close(listenFd_);
  }
  int port() const { return port_; }

 private:
  int listenFd_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClientTest, TheWholeExchangeEndsAtItsLimit) {
  Limits limits;
  limits.whole = std::chrono::milliseconds(200);
  {
    StallingServer silent("");
    const Exchange got = Send("127.0.0.1", silent.port(), Request{"GET", "/", {}, std::nullopt}, limits);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err.message(), "Timeout was reached");
  }
  {
    StallingServer slow("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    const Exchange got = Send("127.0.0.1", slow.port(), Request{"GET", "/", {}, std::nullopt}, limits);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.err.message(), "Timeout was reached");
  }
}

}  // namespace
}  // namespace quellor::serviceclient::http
