#include "hostnet/netlink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace quellor::hostnet {
namespace {

// Large enough for any message the kernel sends on these protocols in one
// datagram; dumps come in datagrams of about one page each.
constexpr std::size_t kReceiveBuffer = 64 * 1024;
// What the kernel may queue for a subscriber: bursts (a link with many
// routes going) must not overflow it.
constexpr int kNoticeQueue = 1024 * 1024;

// Hands every message of one datagram to `each`; stops at a message that
// claims more than the datagram holds.
void eachMessage(const std::uint8_t* data, std::size_t size, const MessageFn& each) {
  while (size >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, data, sizeof header);
    // A length of 0 would give a step of 0 and loop forever, and one past the datagram would
    // expose bytes that were not received.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > size) return;
    each({*reinterpret_cast<const nlmsghdr*>(data),
          {data + NLMSG_HDRLEN, header.nlmsg_len - std::min<std::size_t>(NLMSG_HDRLEN, header.nlmsg_len)}});
    // Messages start on 4-byte boundaries: a length of 21 moves on by 24. The last one may come
    // without its padding, so the step can pass the end, and the return keeps size from wrapping
    // below zero.
    const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step >= size) return;
    data += step;
    size -= step;
  }
}

}  // namespace

// Walks attributes laid end to end. nla_len counts the 4-byte header but not the padding, so a
// length of 7 means 3 bytes of value and a step of 8. The mask removes the nested and byte-order
// flags from the type, so callers compare plain type numbers. A malformed length ends the walk
// silently, after the attributes before it were delivered.
void ForEachAttribute(std::span<const std::uint8_t> attributes,
                      const std::function<void(std::uint16_t, std::span<const std::uint8_t>)>& each) {
  while (attributes.size() >= sizeof(nlattr)) {
    nlattr attr;
    std::memcpy(&attr, attributes.data(), sizeof attr);
    if (attr.nla_len < sizeof attr || attr.nla_len > attributes.size()) return;
    each(static_cast<std::uint16_t>(attr.nla_type & NLA_TYPE_MASK),
         attributes.subspan(NLA_HDRLEN, attr.nla_len - std::min<std::size_t>(NLA_HDRLEN, attr.nla_len)));
    const std::size_t step = NLA_ALIGN(attr.nla_len);
    if (step >= attributes.size()) return;
    attributes = attributes.subspan(step);
  }
}

Result<NetlinkSocket> NetlinkSocket::Open(int protocol, std::initializer_list<unsigned> groups) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) return {{}, ErrnoError("netlink socket", errno)};
  NetlinkSocket sock(fd);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return {{}, ErrnoError("netlink bind", errno)};
  }
  for (unsigned group : groups) {
    if (::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
      return {{}, ErrnoError("netlink group " + std::to_string(group), errno)};
    }
  }
  if (groups.size() != 0) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kNoticeQueue, sizeof kNoticeQueue);
  return {std::move(sock), {}};
}

// Leaves -1 behind, so that only one of the two objects closes the descriptor.
NetlinkSocket::NetlinkSocket(NetlinkSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), sequence_(other.sequence_) {}

NetlinkSocket& NetlinkSocket::operator=(NetlinkSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    sequence_ = other.sequence_;
  }
  return *this;
}

NetlinkSocket::~NetlinkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Error NetlinkSocket::Dump(std::uint16_t type, std::span<const std::uint8_t> request, const MessageFn& each,
                          std::chrono::milliseconds limit) {
  return exchange(type, NLM_F_DUMP, request, each, limit, "netlink dump");
}

Error NetlinkSocket::Request(std::uint16_t type, std::uint16_t flags, std::span<const std::uint8_t> request,
                             std::chrono::milliseconds limit) {
  return exchange(type, static_cast<std::uint16_t>(flags | NLM_F_ACK), request, [](const NetlinkMessage&) {}, limit,
                  "netlink request");
}

Error NetlinkSocket::exchange(std::uint16_t type, std::uint16_t flags, std::span<const std::uint8_t> request,
                              const MessageFn& each, std::chrono::milliseconds limit, const char* what) {
  std::vector<std::uint8_t> out(NLMSG_SPACE(request.size()));
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(request.size()));
  header.nlmsg_type = type;
  header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  header.nlmsg_seq = ++sequence_;
  std::memcpy(out.data(), &header, sizeof header);
  if (!request.empty()) std::memcpy(out.data() + NLMSG_HDRLEN, request.data(), request.size());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, out.data(), header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return ErrnoError(std::string(what) + " request", errno);
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  bool done = false;
  Error failed;
  while (!done && failed.ok()) {
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ErrnoError(what, errno);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Error::IOError(std::string(what) + ": no answer in " + std::to_string(limit.count()) + " ms");
      }
      pollfd wait = {fd_, POLLIN, 0};
      ::poll(&wait, 1, static_cast<int>(left.count()));
      continue;
    }
    eachMessage(buffer.data(), static_cast<std::size_t>(got), [&](const NetlinkMessage& m) {
      if (done || m.header.nlmsg_seq != sequence_) return;  // a late answer to an earlier request
      if (m.header.nlmsg_type == NLMSG_DONE) {
        done = true;
      } else if (m.header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr err{};
        std::memcpy(&err, m.payload.data(), std::min(sizeof err, m.payload.size()));
        // An error of 0 is the acknowledgement of a change.
        if (err.error != 0) failed = ErrnoError(what, -err.error);
        done = true;
      } else {
        each(m);
      }
    });
  }
  return failed;
}

// Reads until the socket is empty, without waiting. True means the kernel dropped messages because
// the receive buffer overflowed (ENOBUFS); reading still goes on, to deliver those that were kept.
Result<bool> NetlinkSocket::Drain(const MessageFn& each) {
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  bool lost = false;
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return {lost, {}};
      if (errno == ENOBUFS) {
        lost = true;
        continue;
      }
      return {lost, ErrnoError("netlink read", errno)};
    }
    eachMessage(buffer.data(), static_cast<std::size_t>(got), each);
  }
}

}  // namespace quellor::hostnet
