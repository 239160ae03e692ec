#include "sysevents/bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

namespace quellor::sysevents {

namespace {

constexpr std::string_view kNetworkManager = "org.freedesktop.NetworkManager";
constexpr std::string_view kVpnInterface = "org.freedesktop.NetworkManager.VPN.Connection";
constexpr std::string_view kBroker = "org.freedesktop.DBus";
constexpr std::string_view kSystemBus = "unix:path=/run/dbus/system_bus_socket";

// NetworkManager's VPN connection states that end a connection.
constexpr std::uint32_t kVpnFailed = 6;
constexpr std::uint32_t kVpnDisconnected = 7;

// How long the broker has to let the watch in and take its subscriptions.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// A message longer than this is read past unparsed: each signal the watch
// listens for takes a few hundred bytes.
constexpr std::size_t kMaxMessage = 64 * 1024;
// Reads per turn of the loop, so that a flood of messages cannot hold it.
constexpr int kReadsPerDispatch = 64;

// The broker matches the sender's well-known name against its owner.
struct Subscription {
  const char* what;
  const char* rule;
};
constexpr Subscription kSubscriptions[] = {
    {"VpnStateChanged",
     "type='signal',sender='org.freedesktop.NetworkManager',"
     "interface='org.freedesktop.NetworkManager.VPN.Connection',member='VpnStateChanged'"},
    {"PrepareForSleep",
     "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
     "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'"},
    {"NameOwnerChanged",
     "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
     "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.NetworkManager'"},
};

Error busError(const char* what, int err) { return ErrnoError(std::string("system bus: ") + what, err); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The socket of a D-Bus address: the first of its alternatives that names
// a unix socket by path (or abstract name, returned with a leading NUL),
// its %-escapes undone.
std::optional<std::string> socketOf(std::string_view address) {
  while (!address.empty()) {
    const size_t end = address.find(';');
    std::string_view alternative = address.substr(0, end);
    address = end == std::string_view::npos ? std::string_view() : address.substr(end + 1);
    if (!alternative.starts_with("unix:")) continue;
    alternative.remove_prefix(5);
    while (!alternative.empty()) {
      const size_t comma = alternative.find(',');
      const std::string_view pair = alternative.substr(0, comma);
      alternative = comma == std::string_view::npos ? std::string_view() : alternative.substr(comma + 1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = pair.substr(0, eq);
      if (key != "path" && key != "abstract") continue;
      std::string path = key == "abstract" ? std::string(1, '\0') : std::string();
      const std::string_view value = pair.substr(eq + 1);
      for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
          path.push_back(value[i]);
          continue;
        }
        if (i + 2 >= value.size() || hexDigit(value[i + 1]) < 0 || hexDigit(value[i + 2]) < 0) return std::nullopt;
        path.push_back(static_cast<char>(hexDigit(value[i + 1]) * 16 + hexDigit(value[i + 2])));
        i += 2;
      }
      return path;
    }
  }
  return std::nullopt;
}

std::string hexOf(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    out.push_back(kDigits[(static_cast<unsigned char>(c) >> 4) & 0xf]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xf]);
  }
  return out;
}

// Waits until the socket is ready for `events`; 0, or the errno why not.
int waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

int writeAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      if (const int err = waitFor(fd, POLLOUT, deadline); err != 0) return err;
    } else if (n < 0 && errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

std::string VpnReason(std::uint32_t reason) {
  // NetworkManager's NMVpnConnectionStateReason, in its order.
  static constexpr std::array<const char*, 12> kReasons = {
      "an unknown reason",
      "no reason given",
      "disconnected by the user",
      "the base network connection was interrupted",
      "the VPN service stopped unexpectedly",
      "the VPN service returned an invalid configuration",
      "the connection attempt timed out",
      "the VPN service did not start in time",
      "the VPN service failed to start",
      "no valid VPN secrets",
      "invalid VPN secrets",
      "the connection was removed",
  };
  // Reason 6 gives "the connection attempt timed out"; 12, one past the table, gives "reason 12".
  if (reason < kReasons.size()) return kReasons[reason];
  return "reason " + std::to_string(reason);
}

BusWatch::BusWatch(Sink sink, LogSink& log, std::string address, std::chrono::milliseconds reconnectPause)
    : sink_(std::move(sink)), log_(log), address_(std::move(address)), reconnectPause_(reconnectPause) {}

BusWatch::~BusWatch() { close(); }

void BusWatch::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
  skip_ = 0;
}

Error BusWatch::Open() {
  close();
  Error err = connect();
  if (!err.ok()) {
    close();
    reconnectAt_ = Clock::now() + reconnectPause_;
    return err;
  }
  reconnectAt_.reset();
  return {};
}

Error BusWatch::connect() {
  std::string address = address_;
  if (address.empty()) {
    const char* given = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    address = given != nullptr && *given != '\0' ? given : std::string(kSystemBus);
  }
  const auto path = socketOf(address);
  sockaddr_un where{};
  if (!path || path->empty() || path->size() >= sizeof(where.sun_path)) return busError("connect", EINVAL);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return busError("connect", errno);
  // A broker whose queue is full holds a blocking connect this long at most.
  const timeval limit{std::chrono::seconds(kHandshakeLimit).count(), 0};
  (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  where.sun_family = AF_UNIX;
  std::memcpy(where.sun_path, path->data(), path->size());
  const bool abstract = path->front() == '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() + (abstract ? 0 : 1));
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&where), length) != 0) return busError("connect", errno);
  if (::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) return busError("connect", errno);
  const auto deadline = std::chrono::steady_clock::now() + kHandshakeLimit;

  // The credentials byte, then the uid the kernel vouches for, in hex.
  const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + hexOf(std::to_string(::geteuid())) + "\r\n";
  if (const int err = writeAll(fd_, auth, deadline); err != 0) return busError("authenticate", err);
  size_t lineEnd;
  while ((lineEnd = in_.find("\r\n")) == std::string::npos) {
    if (in_.size() > 4096) return busError("authenticate", EPROTO);
    if (const int err = waitFor(fd_, POLLIN, deadline); err != 0) return busError("authenticate", err);
    char buffer[512];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n == 0) return busError("authenticate", ECONNRESET);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return busError("authenticate", errno);
    if (n > 0) in_.append(buffer, static_cast<size_t>(n));
  }
  const bool accepted = in_.starts_with("OK ");
  in_.erase(0, lineEnd + 2);
  if (!accepted) return busError("authenticate", EACCES);

  std::string calls = "BEGIN\r\n" + buswire::BrokerCall(1, "Hello");
  std::uint32_t serial = 1;
  for (const Subscription& s : kSubscriptions) calls += buswire::BrokerCall(++serial, "AddMatch", s.rule);
  lastCall_ = serial;
  subscribed_ = false;
  refused_.clear();
  if (const int err = writeAll(fd_, calls, deadline); err != 0) return busError("subscribe", err);
  // The answers come in order; signals that come with them are told.
  for (;;) {
    std::string why;
    if (!pump(why)) return Error::IOError(why);
    if (!refused_.empty()) return Error::Rejected("system bus: " + refused_);
    if (subscribed_) return {};
    if (const int err = waitFor(fd_, POLLIN, deadline); err != 0) return busError("subscribe", err);
  }
}

bool BusWatch::pump(std::string& why) {
  for (int reads = 0; reads < kReadsPerDispatch; ++reads) {
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n == 0) {
      why = busError("read", ECONNRESET).message();
      return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      why = busError("read", errno).message();
      return false;
    }
    std::string_view got(buffer, static_cast<size_t>(n));
    const size_t dropped = std::min(skip_, got.size());
    skip_ -= dropped;
    got.remove_prefix(dropped);
    in_.append(got);
    if (!takeMessages()) {
      why = busError("read", EPROTO).message();
      return false;
    }
  }
  return true;
}

bool BusWatch::takeMessages() {
  while (in_.size() >= buswire::kFixedHead) {
    const auto length = buswire::MessageLength(in_);
    if (!length) return false;
    if (*length > kMaxMessage) {
      const size_t dropped = std::min(*length, in_.size());
      skip_ = *length - dropped;
      in_.erase(0, dropped);
      continue;
    }
    if (in_.size() < *length) break;
    if (auto message = buswire::Parse(std::string_view(in_).substr(0, *length))) handle(*message);
    in_.erase(0, *length);
  }
  return true;
}

void BusWatch::handle(const buswire::Message& m) {
  using buswire::Type;
  if (m.type == Type::kMethodReturn || m.type == Type::kError) {
    if (subscribed_ || !m.replySerial || *m.replySerial == 0 || *m.replySerial > lastCall_) return;
    const std::uint32_t call = *m.replySerial;
    if (m.type == Type::kError && refused_.empty()) {
      refused_ = (call == 1 ? std::string("hello") : std::string("subscribe to ") + kSubscriptions[call - 2].what) +
                 ": " + text::Loggable(m.errorName);
    }
    if (call == lastCall_) subscribed_ = true;
    return;
  }
  // Only signals sent to everyone: each of those passed the broker's check
  // of its sender, while a signal sent to this connection alone did not.
  if (m.type != Type::kSignal || !m.destination.empty()) return;
  const auto values = buswire::ReadBody(m);
  if (!values) return;
  if (m.interface == kVpnInterface && m.member == "VpnStateChanged" && m.signature == "uu") {
    const std::uint32_t state = std::get<std::uint32_t>((*values)[0]);
    if (state != kVpnFailed && state != kVpnDisconnected) return;
    sink_(supervisor::event::Dropped{VpnReason(std::get<std::uint32_t>((*values)[1])), m.path});
  } else if (m.path == "/org/freedesktop/login1" && m.interface == "org.freedesktop.login1.Manager" &&
             m.member == "PrepareForSleep" && m.signature == "b") {
    if (std::get<bool>((*values)[0])) {
      sink_(supervisor::event::Sleep{});
    } else {
      sink_(supervisor::event::Resume{});
    }
  } else if (m.sender == kBroker && m.interface == kBroker && m.member == "NameOwnerChanged" &&
             m.signature == "sss") {
    // NetworkManager left the bus (crashed or stopped): whatever it had up
    // is gone with it. Back on the bus, it can bring a connection up again:
    // a wanted one is tried at once rather than at its next retry.
    if (std::get<std::string>((*values)[0]) != kNetworkManager) return;
    const std::string& before = std::get<std::string>((*values)[1]);
    const std::string& after = std::get<std::string>((*values)[2]);
    if (after.empty()) {
      sink_(supervisor::event::Dropped{"NetworkManager stopped", ""});
    } else if (before.empty()) {
      sink_(supervisor::event::NetworkChanged{});
    }
  }
}

int BusWatch::Fd() { return fd_; }

short BusWatch::Events() { return fd_ >= 0 ? POLLIN : 0; }

std::optional<TimePoint> BusWatch::Deadline() {
  if (fd_ < 0) return reconnectAt_;
  return std::nullopt;
}

void BusWatch::Dispatch(short, TimePoint now) {
  if (fd_ < 0) {
    if (!reconnectAt_ || now < *reconnectAt_) return;
    // Tried again after another pause when it fails.
    if (Open().ok()) log_.Write("System bus connected again\n");
    return;
  }
  std::string why;
  if (!pump(why)) lost(why, now);
}

void BusWatch::lost(const std::string& why, TimePoint now) {
  close();
  // With a pause of 5 s, a loss at 100 s makes Deadline return 105 s, and Dispatch does nothing
  // before then.
  reconnectAt_ = now + reconnectPause_;
  log_.Write(text::Loggable(why) + "; connecting again\n");
}

}  // namespace quellor::sysevents
