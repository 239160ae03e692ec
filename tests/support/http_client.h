// A minimal blocking HTTP/1.1 client for tests: sends the request bytes as
// given (so tests can send odd headers) and reads one answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace quellor::testing {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Gives the first match, ignoring case. A missing header and an empty one both give an empty
  // string.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
  }
};

// The caller owns the returned descriptor and must close it.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// Sends `raw` (a whole request) and reads the answer up to its
// Content-Length.
inline HttpAnswer RawRequest(int port, const std::string& raw) {
  int fd = ConnectLoopback(port);
  size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    // A failed send is not an error here: the server may have answered and closed before taking
    // everything, and that answer is still read below.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string data;
  char buf[65536];
  HttpAnswer answer;
  size_t headerEnd = std::string::npos;
  size_t length = 0;
  while (true) {
    // The head is parsed once, when its blank line has arrived; until then headerEnd stays npos
    // and each new piece leads to another search.
    if (headerEnd == std::string::npos) {
      headerEnd = data.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        size_t lineEnd = data.find("\r\n");
        // In "HTTP/1.1 404 Not Found" the status is the three characters from position 9.
        answer.status = std::stoi(data.substr(9, 3));
        size_t pos = lineEnd + 2;
        // The last header's line break is the one at headerEnd, so find succeeds for each header.
        // With no headers, pos starts beyond headerEnd and the loop is skipped.
        while (pos < headerEnd) {
          size_t end = data.find("\r\n", pos);
          std::string line = data.substr(pos, end - pos);
          size_t colon = line.find(':');
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          answer.headers.emplace_back(line.substr(0, colon), value);
          pos = end + 2;
        }
        std::string cl = answer.Header("Content-Length");
        // Without a Content-Length the body counts as empty and reading stops after the head.
        length = cl.empty() ? 0 : std::stoul(cl);
      }
    }
    // Stops at the announced length, with 4 for the blank line, without waiting for the server to
    // close.
    if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + length) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // If the server closes early, the caller gets a body shorter than announced, not an exception.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (headerEnd == std::string::npos) throw std::runtime_error("no answer");
  answer.body = data.substr(headerEnd + 4, length);
  return answer;
}

// A request with the given method, path, extra header lines ("Name: value")
// and body.
inline HttpAnswer Request(int port, const std::string& method, const std::string& path,
                          const std::vector<std::string>& headers = {},
                          const std::string& body = "") {
  std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // Lines go out unchecked and must not bring their own line break, which would end the head early
  // or add a line.
  for (const auto& h : headers) raw += h + "\r\n";
  // POST and PUT announce even an empty body, as "Content-Length: 0"; other methods send the
  // header only with a body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n" + body;
  return RawRequest(port, raw);
}

}  // namespace quellor::testing
