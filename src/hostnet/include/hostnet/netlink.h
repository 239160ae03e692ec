// A netlink socket of the kernel's own protocols (routing, netfilter): a
// dump asked and read to its end, and the notices of multicast groups read
// without blocking, so that any event loop can wait on Fd(). Only the
// kernel headers are used.
#pragma once

#include <linux/netlink.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

#include "common/error.h"

namespace quellor::hostnet {

// One message as the kernel sent it: its header and what follows it.
struct NetlinkMessage {
  const nlmsghdr& header;
  std::span<const std::uint8_t> payload;  // after the header, up to its length
};
using MessageFn = std::function<void(const NetlinkMessage&)>;

// Calls `each(type, value)` for every attribute in `attributes` (the
// rtattr and nlattr layouts are the same), the nested and byte-order flags
// cleared from the type. Stops at the first attribute whose length does not
// fit.
void ForEachAttribute(std::span<const std::uint8_t> attributes,
                      const std::function<void(std::uint16_t, std::span<const std::uint8_t>)>& each);

class NetlinkSocket {
 public:
  // A socket of `protocol` (NETLINK_ROUTE, NETLINK_NETFILTER) that receives
  // the notices of `groups` (group numbers, as NFNLGRP_NFTABLES or
  // RTNLGRP_LINK); none for a socket that only dumps.
  static Result<NetlinkSocket> Open(int protocol, std::initializer_list<unsigned> groups = {});

  NetlinkSocket() = default;
  NetlinkSocket(NetlinkSocket&& other) noexcept;
  NetlinkSocket& operator=(NetlinkSocket&& other) noexcept;
  ~NetlinkSocket();

  // Readable when notices wait; never blocks a read.
  int Fd() const { return fd_; }

  // Asks for a dump of `type` with `request` after the header, and hands
  // each message of the answer to `each` until the kernel says it is done.
  // An error when the kernel refuses or no end comes within `limit`.
  Error Dump(std::uint16_t type, std::span<const std::uint8_t> request, const MessageFn& each,
             std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Sends one message of `type` (a change: NLM_F_CREATE and the like in
  // `flags`) with `request` after the header, and waits for the kernel's
  // acknowledgement. The kernel's refusal as the error of its errno.
  Error Request(std::uint16_t type, std::uint16_t flags, std::span<const std::uint8_t> request,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Hands every notice that waits to `each` and returns at once. True when
  // the kernel dropped notices because this socket fell behind (then only
  // a full read tells what is now so).
  Result<bool> Drain(const MessageFn& each);

 private:
  explicit NetlinkSocket(int fd) : fd_(fd) {}
  // Sends the message and reads the answers to it until the kernel's end
  // of a dump or its acknowledgement.
  Error exchange(std::uint16_t type, std::uint16_t flags, std::span<const std::uint8_t> request, const MessageFn& each,
                 std::chrono::milliseconds limit, const char* what);

  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

}  // namespace quellor::hostnet
