// A small HTTP/1.1 server on an ephemeral loopback port for client tests:
// answers each "METHOD /path" from a script and records every request as it
// arrived (request line, headers in order, body). One connection at a time,
// closed after each answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quellor::testing {

// Filled by FakeService::handle() before it is recorded, and copied out to the test afterwards.
struct FakeRequest {
  std::string method;
  std::string target;  // as on the request line, still percent-encoded
  // Names keep the case they were sent in, repeated headers stay separate entries, and values have
  // lost their leading spaces.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The values of every header of that name (case-insensitive).
  std::vector<std::string> Header(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      // The four-iterator form of std::equal also compares lengths, so "Content" does not match
      // "Content-Length". The casts are needed because tolower is undefined for negative char
      // values.
      if (std::equal(k.begin(), k.end(), name.begin(), name.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        out.push_back(v);
      }
    }
    return out;
  }
};

struct FakeReply {
  int status = 200;
  std::string body;
  bool truncated = false;  // announce more body than is sent, then close
};

class FakeService {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns; the connection waits in the backlog until serve() accepts it.
  FakeService() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then tells which one it was.
    addr.sin_port = 0;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body, not in the initializer list: serve() uses mu_, script_ and requests_,
    // which are declared after thread_ and must exist first.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeService() {
    // The order matters: the flag ends the loop, join waits for a request still being handled, and
    // only then may the descriptor that serve() polls be closed.
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
  }
  // The thread holds `this`, so the object must stay where it was made.
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }

  // Answer `key` ("GET /auth", or a prefix ending in "*") with `reply` from now on.
  void On(const std::string& key, FakeReply reply) {
    std::lock_guard lock(mu_);
    script_[key] = std::move(reply);
  }
  void On(const std::string& key, int status, std::string body) {
    // Takes no lock itself: the other overload does, and std::mutex must not be locked twice by
    // one thread.
    On(key, FakeReply{status, std::move(body), false});
  }

  std::vector<FakeRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // "METHOD target" of each request, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      // The 20 ms limit is what lets the loop see stop_ when no client comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }

  static bool readSome(int fd, std::string& buf) {
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  void handle(int fd) {
    std::string buf;
    size_t end;
    // The head may arrive in several pieces. A client that closes before the blank line is neither
    // recorded nor answered.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readSome(fd, buf)) return;
    }
    FakeRequest req;
    const std::string head = buf.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t sp1 = requestLine.find(' ');
    // The target lies between the first and the last space. For "GET /auth HTTP/1.1" these are at
    // 3 and 9, so 5 characters from position 4 are taken: "/auth".
    const size_t sp2 = requestLine.rfind(' ');
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t contentLength = 0;
    // lineEnd marks the line break before the next header. The head was cut before its blank line,
    // so the last header has no break after it; find then gives npos and the loop ends.
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos
                                                                                 : lineEnd - start);
      const size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      // For a value of nothing but spaces find_first_not_of gives npos, and erase empties the
      // string.
      value.erase(0, value.find_first_not_of(' '));
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    for (const auto& v : req.Header("Content-Length")) contentLength = std::stoul(v);
    // Reads may have gone past the head; those bytes are the start of the body.
    req.body = buf.substr(end + 4);
    while (req.body.size() < contentLength) {
      // A client that closes early is still recorded and answered, with the shorter body.
      if (!readSome(fd, req.body)) break;
    }

    FakeReply reply{404, "404 page not found", false};
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer is sent, so a client that has its answer will find its request
      // in Requests().
      requests_.push_back(req);
      // Script keys are matched without the query; the recorded target keeps it.
      std::string path = req.target.substr(0, req.target.find('?'));
      const std::string key = req.method + " " + path;
      if (auto it = script_.find(key); it != script_.end()) {
        reply = it->second;
      } else {
        // "PUT /servers/*" answers every path under /servers/.
        for (const auto& [k, r] : script_) {
          if (!k.empty() && k.back() == '*' && key.compare(0, k.size() - 1, k, 0, k.size() - 1) == 0) {
            reply = r;
          }
        }
      }
    }
    // A truncated 20-byte body is announced as 120 bytes, so the client sees the connection end
    // too soon.
    const size_t announced = reply.body.size() + (reply.truncated ? 100 : 0);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n" +
                      "Content-Type: application/json; charset=utf-8\r\n" +
                      "Content-Length: " + std::to_string(announced) + "\r\n" +
                      "Connection: close\r\n\r\n" + reply.body;
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards script_ and requests_, which the test's threads and the serving thread share.
  mutable std::mutex mu_;
  std::map<std::string, FakeReply> script_;
  std::vector<FakeRequest> requests_;
};

}  // namespace quellor::testing
