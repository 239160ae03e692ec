#include "serviceclient/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

namespace quellor::serviceclient::http {
namespace {

// The texts of the transfer library this client replaced, so that the
// messages users see stay the same.
constexpr const char* kTimeout = "Timeout was reached";
constexpr const char* kNoHost = "Couldn't resolve host name";
constexpr const char* kSendFailed = "Failed sending data to the peer";
constexpr const char* kRecvFailed = "Failure when receiving data from the peer";
constexpr const char* kGotNothing = "Server returned nothing (no headers, no data)";
constexpr const char* kWeirdReply = "Weird server reply";
constexpr const char* kPartial = "Transferred a partial file";

constexpr size_t kReadChunk = 64 * 1024;
// The head is read in small pieces: a body of known length is then read
// straight into its place rather than through a large first buffer.
constexpr size_t kHeadChunk = 4096;
constexpr size_t kReserveAtMost = 16 << 20;

using Clock = std::chrono::steady_clock;

// The connection to the service: closes the descriptor when the exchange
// ends, however it ends, and holds the time by which it must be over.
class Socket {
 public:
  explicit Socket(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  void reset(int fd) { fd_ = fd; }
  int fd() const { return fd_; }
  bool limited() const { return deadline_.has_value(); }

  // Waits until the socket is ready for `events` or the deadline has
  // passed (then false); true at once when there is no deadline.
  bool ready(short events) const {
    if (!deadline_) return true;
    pollfd p{fd_, events, 0};
    int n;
    do {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
      n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }

 private:
  int fd_ = -1;
  std::optional<Clock::time_point> deadline_;
};

// What a read or write that ran out of time returns.
constexpr ssize_t kTimedOut = -2;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A numeric address; false for anything else (no name look-up here).
bool parseAddress(const std::string& host, int port, sockaddr_storage& addr, socklen_t& len) {
  addr = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    return true;
  }
  return false;
}

// Connects `sock` within the limit; on failure fills `out` (its `refused`
// when nothing could be reached at the address).
bool connectWithin(Socket& sock, const sockaddr_storage& addr, socklen_t len,
                   std::chrono::milliseconds limit, Exchange& out) {
  sock.reset(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd() < 0) {
    out.err = Error::Unreachable(std::strerror(errno));
    return false;
  }
  int err = 0;
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{sock.fd(), POLLOUT, 0};
      const auto deadline = Clock::now() + limit;
      int ready;
      do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Clock::now());
        ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        out.err = Error::Unreachable(kTimeout);
        return false;
      }
      socklen_t errLen = sizeof err;
      err = 0;
      if (ready < 0 || ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
    }
  }
  if (err != 0) {
    out.refused = true;
    out.err = Error::Unreachable(std::strerror(err));
    return false;
  }
  // Blocking from here on: the answer may take as long as the service needs.
  const int flags = ::fcntl(sock.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    out.err = Error::Unreachable(std::strerror(errno));
    return false;
  }
  return true;
}

std::string requestText(const std::string& host, int port, const Request& request) {
  const bool v6 = host.find(':') != std::string::npos;
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\nHost: " +
                     (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  if (request.body) text += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  text += "\r\n";
  if (request.body) text += *request.body;
  return text;
}

bool sendAll(const Socket& sock, std::string_view data) {
  // With a deadline no send may block past it: each sends what fits.
  const int flags = MSG_NOSIGNAL | (sock.limited() ? MSG_DONTWAIT : 0);
  while (!data.empty()) {
    if (!sock.ready(POLLOUT)) return false;
    const ssize_t n = ::send(sock.fd(), data.data(), data.size(), flags);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads what arrives next into `to`, up to `most` bytes; 0 at the end of
// the stream, -1 on an error, kTimedOut past the deadline.
ssize_t receiveInto(const Socket& sock, char* to, size_t most) {
  if (!sock.ready(POLLIN)) return kTimedOut;
  ssize_t n;
  do {
    n = ::recv(sock.fd(), to, most, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Why the answer stopped short: `n` is what the last read returned.
const char* shortReason(ssize_t n) { return n == 0 ? kPartial : n == kTimedOut ? kTimeout : kRecvFailed; }

// Appends what arrives next, up to `most` bytes; as receiveInto.
ssize_t receive(const Socket& sock, std::string& data, size_t most = kReadChunk) {
  const size_t old = data.size();
  // Grows by at least half so that a large answer is copied few times.
  if (data.capacity() < old + most) data.reserve(std::max(old + most, data.capacity() + data.capacity() / 2));
  data.resize(old + most);
  const ssize_t n = receiveInto(sock, data.data() + old, most);
  data.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  return n;
}

// What the head of an answer says about its body.
struct Head {
  int status = 0;
  std::optional<size_t> contentLength;
  bool chunked = false;
};

bool parseHead(std::string_view head, Head& out) {
  const size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  // "HTTP/1.x NNN reason"
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return false;
  const std::string_view code = line.substr(9, 3);
  if (std::from_chars(code.data(), code.data() + 3, out.status).ptr != code.data() + 3 ||
      out.status < 100 || out.status > 999 || (line.size() > 12 && line[12] != ' ')) {
    return false;
  }
  for (size_t pos = lineEnd; pos != std::string_view::npos && pos + 2 < head.size();) {
    const size_t start = pos + 2;
    pos = head.find("\r\n", start);
    line = head.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Length")) {
      size_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return false;
      if (out.contentLength && *out.contentLength != length) return false;
      out.contentLength = length;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      // The last coding decides whether the body is chunked.
      const size_t comma = value.rfind(',');
      out.chunked = equalsIgnoringCase(trim(comma == std::string_view::npos ? value : value.substr(comma + 1)),
                                       "chunked");
    }
  }
  return true;
}

// Decodes a chunked body as far as `data` holds it, from `pos` on.
class Dechunker {
 public:
  enum class State { kMore, kDone, kBad };

  State feed(const std::string& data, size_t& pos, std::string& body) {
    while (true) {
      if (left_ > 0) {
        const size_t take = std::min(left_, data.size() - pos);
        body.append(data, pos, take);
        pos += take;
        left_ -= take;
        if (left_ > 0) return State::kMore;
        needCrlf_ = true;
      }
      const size_t end = data.find("\r\n", pos);
      if (end == std::string::npos) return State::kMore;
      const std::string_view line(data.data() + pos, end - pos);
      pos = end + 2;
      if (needCrlf_) {  // the line break after a chunk's data
        if (!line.empty()) return State::kBad;
        needCrlf_ = false;
        continue;
      }
      if (trailer_) {  // trailer lines until an empty one
        if (line.empty()) return State::kDone;
        continue;
      }
      // "size[;extensions]" in hex
      const std::string_view size = trim(line.substr(0, line.find(';')));
      size_t n = 0;
      const auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
      if (size.empty() || ec != std::errc() || ptr != size.data() + size.size()) return State::kBad;
      if (n == 0) {
        trailer_ = true;
      } else {
        left_ = n;
      }
    }
  }

 private:
  size_t left_ = 0;
  bool needCrlf_ = false;
  bool trailer_ = false;
};

// Reads the body that follows the head at data[pos...]; sets out.err when it
// cannot be read whole.
void readBody(const Socket& sock, const Head& head, std::string& data, size_t pos, Exchange& out) {
  if (head.chunked) {
    Dechunker chunks;
    while (true) {
      const Dechunker::State state = chunks.feed(data, pos, out.body);
      if (state == Dechunker::State::kDone) return;
      if (state == Dechunker::State::kBad) {
        out.err = Error::Unreachable(kWeirdReply);
        return;
      }
      data.erase(0, pos);  // the decoded part is no longer needed
      pos = 0;
      const ssize_t n = receive(sock, data);
      if (n <= 0) {
        out.err = Error::Unreachable(shortReason(n));
        return;
      }
    }
  }
  if (head.contentLength) {
    // Read straight into its place; what the length announces is believed
    // only as far as it arrives: room is reserved at most kReserveAtMost
    // ahead of what came. The room is filled a piece at a time, so that
    // the memory of one piece is taken while the service sends the next.
    const size_t length = *head.contentLength;
    size_t got = std::min(data.size() - pos, length);
    out.body.assign(data, pos, got);
    while (got < length) {
      if (out.body.size() == got) {
        const size_t piece = std::min(length, got + kReadChunk);
        if (out.body.capacity() < piece) out.body.reserve(std::min(length, got + kReserveAtMost));
        out.body.resize(piece);
      }
      const ssize_t n = receiveInto(sock, out.body.data() + got, out.body.size() - got);
      if (n <= 0) {
        out.body.resize(got);
        out.err = Error::Unreachable(shortReason(n));
        return;
      }
      got += static_cast<size_t>(n);
    }
    return;
  }
  out.body.assign(data, pos);
  while (true) {  // the close ends the body
    const ssize_t n = receive(sock, out.body);
    if (n == 0) return;
    if (n < 0) {
      out.err = Error::Unreachable(shortReason(n));
      return;
    }
  }
}

}  // namespace

Exchange Send(const std::string& host, int port, const Request& request, Limits limits) {
  Exchange out;
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!parseAddress(host, port, addr, len)) {
    out.err = Error::Unreachable(kNoHost);
    return out;
  }
  std::optional<Clock::time_point> deadline;
  std::chrono::milliseconds connectLimit = limits.connect;
  if (limits.whole) {
    deadline = Clock::now() + *limits.whole;
    connectLimit = std::min(connectLimit, *limits.whole);
  }
  Socket sock(deadline);
  if (!connectWithin(sock, addr, len, connectLimit, out)) return out;
  if (request.beforeSending) {
    if (Error err = request.beforeSending(); !err.ok()) {
      out.err = std::move(err);
      out.distrusted = true;
      return out;
    }
  }
  if (!sendAll(sock, requestText(host, port, request))) {
    out.err = Error::Unreachable(deadline && Clock::now() >= *deadline ? kTimeout : kSendFailed);
    return out;
  }

  std::string data;
  Head head;
  while (true) {
    // The head, then past any interim (1xx) answer.
    size_t end;
    size_t searched = 0;
    while ((end = data.find("\r\n\r\n", searched)) == std::string::npos) {
      searched = data.size() < 3 ? 0 : data.size() - 3;
      const ssize_t n = receive(sock, data, kHeadChunk);
      if (n < 0) {
        out.err = Error::Unreachable(shortReason(n));
        return out;
      }
      if (n == 0) {
        out.err = Error::Unreachable(data.empty() ? kGotNothing : kWeirdReply);
        return out;
      }
    }
    head = {};
    if (!parseHead(std::string_view(data).substr(0, end), head)) {
      out.err = Error::Unreachable(kWeirdReply);
      return out;
    }
    data.erase(0, end + 4);
    if (head.status >= 200 || head.status == 101) break;
  }
  out.status = head.status;
  // These answers never have a body.
  if (request.method == "HEAD" || head.status == 204 || head.status == 304 || head.status == 101) {
    return out;
  }
  if (request.onBody && !head.chunked && !head.contentLength) {
    // A body that goes on until the close, taken as it comes.
    while (true) {
      if (!data.empty()) request.onBody(data);
      data.clear();
      const ssize_t n = receive(sock, data);
      if (n == 0) return out;
      if (n < 0) {
        out.err = Error::Unreachable(shortReason(n));
        return out;
      }
    }
  }
  readBody(sock, head, data, 0, out);
  return out;
}

}  // namespace quellor::serviceclient::http
