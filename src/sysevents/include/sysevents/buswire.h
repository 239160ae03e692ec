// The D-Bus wire format, as much of it as the bus watch needs: the method
// calls it sends the broker, written little-endian, and any message read
// back, in either byte order, with its header fields and a body of basic
// values taken apart. Pure functions over bytes; the socket is the watch's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quellor::sysevents::buswire {

enum class Type : std::uint8_t { kMethodCall = 1, kMethodReturn = 2, kError = 3, kSignal = 4 };

// Every message starts with this many bytes, which give its length.
constexpr std::size_t kFixedHead = 16;

struct Message {
  Type type = Type::kSignal;
  std::uint32_t serial = 0;
  std::optional<std::uint32_t> replySerial;
  std::string path, interface, member, errorName, destination, sender, signature;
  bool bigEndian = false;
  std::string body;
};

// A body value: u, b, s, o and g are all the watch reads.
using Value = std::variant<std::uint32_t, bool, std::string>;

// The length of the whole message that starts with `head` (at least
// kFixedHead bytes); nullopt when they are not the start of a message.
std::optional<std::size_t> MessageLength(std::string_view head);

// One whole message (exactly MessageLength bytes); nullopt when it is not
// well formed or holds a header field of a type this reader does not know.
std::optional<Message> Parse(std::string_view bytes);

// The body's values by the message's signature; nullopt when the signature
// holds a type other than u, b, s, o, g or the body does not match it.
std::optional<std::vector<Value>> ReadBody(const Message& message);

// A method call to the broker itself (org.freedesktop.DBus), with no
// argument or one string.
std::string BrokerCall(std::uint32_t serial, std::string_view member, std::optional<std::string_view> argument = {});

}  // namespace quellor::sysevents::buswire
