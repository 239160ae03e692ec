// The bus wire format: the broker calls the watch writes read back whole,
// signals in either byte order, and damaged bytes refused without reading
// past what was given.
#include "sysevents/buswire.h"

#include <gtest/gtest.h>

#include <functional>

namespace quellor::sysevents::buswire {
namespace {

// Writes a message field by field in either byte order, as another client
// of the bus would.
class Builder {
 public:
  explicit Builder(bool big) : big_(big) {}

  void u32(std::uint32_t v) {
    pad(4);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * (big_ ? 3 - i : i))) & 0xff));
  }
  void string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
    out_.push_back('\0');
  }
  void signature(std::string_view s) {
    out_.push_back(static_cast<char>(s.size()));
    out_.append(s);
    out_.push_back('\0');
  }
  void field(std::uint8_t code, char type, std::string_view value) {
    pad(8);
    out_.push_back(static_cast<char>(code));
    signature(std::string(1, type));
    type == 'g' ? signature(value) : string(value);
  }
  void pad(std::size_t n) {
    while (out_.size() % n != 0) out_.push_back('\0');
  }
  std::string& bytes() { return out_; }

 private:
  bool big_;
  std::string out_;
};

// A signal as NetworkManager sends VpnStateChanged.
std::string vpnSignal(bool big, std::uint32_t state, std::uint32_t reason, std::string_view destination = {}) {
  Builder body(big);
  body.u32(state);
  body.u32(reason);
  Builder m(big);
  m.bytes() = {big ? 'B' : 'l', 4, 0, 1};
  m.u32(static_cast<std::uint32_t>(body.bytes().size()));
  m.u32(9);
  m.u32(0);
  m.field(1, 'o', "/org/freedesktop/NetworkManager/ActiveConnection/3");
  m.field(2, 's', "org.freedesktop.NetworkManager.VPN.Connection");
  m.field(3, 's', "VpnStateChanged");
  m.field(8, 'g', "uu");
  m.field(7, 's', ":1.4");
  if (!destination.empty()) m.field(6, 's', destination);
  const auto fields = static_cast<std::uint32_t>(m.bytes().size() - kFixedHead);
  std::string out = m.bytes();
  Builder length(big);
  length.u32(fields);
  out.replace(12, 4, length.bytes());
  out.resize((out.size() + 7) / 8 * 8, '\0');
  return out + body.bytes();
}

TEST(BusWire, BrokerCallsReadBackWhole) {
  const std::string call = BrokerCall(3, "AddMatch", "type='signal',member='X'");
  ASSERT_EQ(MessageLength(call), call.size());
  const auto m = Parse(call);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, Type::kMethodCall);
  EXPECT_EQ(m->serial, 3u);
  EXPECT_EQ(m->path, "/org/freedesktop/DBus");
  EXPECT_EQ(m->destination, "org.freedesktop.DBus");
  EXPECT_EQ(m->interface, "org.freedesktop.DBus");
  EXPECT_EQ(m->member, "AddMatch");
  EXPECT_EQ(m->signature, "s");
  EXPECT_EQ(ReadBody(*m), (std::vector<Value>{std::string("type='signal',member='X'")}));

  const std::string hello = BrokerCall(1, "Hello");
  const auto h = Parse(hello);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->member, "Hello");
  EXPECT_TRUE(h->body.empty());
  EXPECT_EQ(ReadBody(*h), std::vector<Value>{});
}

TEST(BusWire, SignalsInEitherByteOrder) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const std::string bytes = vpnSignal(big, 7, 0x01020304, ":1.9");
    ASSERT_EQ(MessageLength(bytes), bytes.size());
    const auto m = Parse(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type::kSignal);
    EXPECT_EQ(m->serial, 9u);
    EXPECT_EQ(m->path, "/org/freedesktop/NetworkManager/ActiveConnection/3");
    EXPECT_EQ(m->member, "VpnStateChanged");
    EXPECT_EQ(m->sender, ":1.4");
    EXPECT_EQ(m->destination, ":1.9");
    EXPECT_EQ(ReadBody(*m), (std::vector<Value>{std::uint32_t{7}, std::uint32_t{0x01020304}}));
  }
}

TEST(BusWire, DamagedMessagesAreRefused) {
  const std::string good = vpnSignal(false, 7, 2);
  ASSERT_TRUE(Parse(good));
  const auto at = [&](std::string_view text) {
    const size_t pos = good.find(text);
    EXPECT_NE(pos, std::string::npos);
    return pos;
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"unknown byte order", [](std::string& b) { b[0] = 'x'; }},
      {"another protocol version", [](std::string& b) { b[3] = 2; }},
      {"no such message type", [](std::string& b) { b[1] = 5; }},
      {"serial zero", [](std::string& b) { b.replace(8, 4, std::string(4, '\0')); }},
      {"a string without its NUL", [&](std::string& b) { b[at("VpnStateChanged") + 15] = 'x'; }},
      {"a string holding a NUL", [&](std::string& b) { b[at("VpnStateChanged") + 3] = '\0'; }},
      {"padding that is not zero", [&](std::string& b) { b[at("ActiveConnection/3") + 19] = 'x'; }},
      {"a known field of the wrong type", [&](std::string& b) { b[at("\3\1s") + 2] = 'o'; }},
      {"an unknown field of a container type",
       [&](std::string& b) {
         const size_t sender = at("\x07\1s");
         b[sender] = 30;
         b[sender + 2] = 'a';
       }},
      {"a signal without its member", [&](std::string& b) { b[at("\3\1s")] = 20; }},
      {"a string longer than the fields", [&](std::string& b) { b[at("VpnStateChanged") - 4] = 100; }},
      {"a body without a signature", [&](std::string& b) { b[at("\x08\1g")] = 21; }},
      {"a signature shorter than its NUL", [&](std::string& b) { b[at("\x08\1g") + 4] = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    c.damage(bytes);
    EXPECT_FALSE(Parse(bytes));
  }
  // Cut anywhere, the message is either too short to size or refused.
  for (size_t n = 0; n < good.size(); ++n) {
    const std::string_view cut(good.data(), n);
    const auto length = MessageLength(cut);
    EXPECT_TRUE(!length || *length > n) << n;
    EXPECT_FALSE(Parse(cut)) << n;
  }
  // Lengths past what the format allows are no message head.
  std::string huge = good;
  huge.replace(4, 4, std::string("\0\0\0\x08", 4));
  EXPECT_FALSE(MessageLength(huge));
}

TEST(BusWire, BodiesMustMatchTheirSignature) {
  auto m = Parse(vpnSignal(false, 7, 2));
  ASSERT_TRUE(m);
  const std::string body = m->body;
  struct Case {
    const char* what;
    std::string signature, body;
  } cases[] = {
      {"short", "uu", body.substr(0, 6)},
      {"bytes left over", "u", body},
      {"a boolean other than 0 or 1", "b", std::string("\2\0\0\0", 4)},
      {"a type the watch does not read", "ai", body},
      {"a string past the body", "s", std::string("\x10\0\0\0ab\0", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m->signature = c.signature;
    m->body = c.body;
    EXPECT_FALSE(ReadBody(*m));
  }
  m->signature = "bsg";
  m->body = std::string("\1\0\0\0\2\0\0\0ab\0\3sss\0", 16);
  EXPECT_EQ(ReadBody(*m), (std::vector<Value>{true, std::string("ab"), std::string("sss")}));
}

}  // namespace
}  // namespace quellor::sysevents::buswire
