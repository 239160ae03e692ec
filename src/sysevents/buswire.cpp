#include "sysevents/buswire.h"

namespace quellor::sysevents::buswire {
namespace {

// The largest message and the largest array the format allows.
constexpr std::size_t kMaxMessage = std::size_t{1} << 27;
constexpr std::uint32_t kMaxArray = std::uint32_t{1} << 26;

enum Field : std::uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
};

std::size_t alignedTo(std::size_t pos, std::size_t n) { return (pos + n - 1) / n * n; }

std::uint32_t u32At(std::string_view bytes, std::size_t pos, bool big) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[pos + (big ? i : 3 - i)]);
    v = (v << 8) | b;
  }
  return v;
}

// Reads values in order, each at its alignment counted from the start of
// `bytes`; every step fails rather than read past the end.
class Reader {
 public:
  Reader(std::string_view bytes, bool big, std::size_t pos = 0) : bytes_(bytes), big_(big), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ == bytes_.size(); }

  // Padding is zero bytes.
  bool align(std::size_t n) {
    const std::size_t to = alignedTo(pos_, n);
    if (to > bytes_.size()) return false;
    for (; pos_ < to; ++pos_) {
      if (bytes_[pos_] != '\0') return false;
    }
    return true;
  }
  bool skip(std::size_t n) {
    if (!align(n) || bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  bool byte(std::uint8_t& v) {
    if (pos_ >= bytes_.size()) return false;
    v = static_cast<std::uint8_t>(bytes_[pos_++]);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (!align(4) || bytes_.size() - pos_ < 4) return false;
    v = u32At(bytes_, pos_, big_);
    pos_ += 4;
    return true;
  }
  // s and o: a 32-bit length, the bytes, a NUL.
  bool string(std::string& v) {
    std::uint32_t n = 0;
    return u32(n) && text(n, v);
  }
  // g: an 8-bit length, the bytes, a NUL.
  bool signature(std::string& v) {
    std::uint8_t n = 0;
    return byte(n) && text(n, v);
  }

 private:
  bool text(std::size_t n, std::string& v) {
    if (bytes_.size() - pos_ < n + 1 || bytes_[pos_ + n] != '\0') return false;
    const std::string_view s = bytes_.substr(pos_, n);
    if (s.find('\0') != std::string_view::npos) return false;
    v.assign(s);
    pos_ += n + 1;
    return true;
  }

  std::string_view bytes_;
  bool big_;
  std::size_t pos_;
};

// One header field's value into the message; unknown fields of a basic
// type are passed over, as the format asks.
bool readField(Reader& r, std::uint8_t code, char type, Message& m) {
  const auto expect = [&](char wanted, std::string* into) {
    if (type != wanted) return false;
    return type == 'g' ? r.signature(*into) : r.string(*into);
  };
  switch (code) {
    case kPath: return expect('o', &m.path);
    case kInterface: return expect('s', &m.interface);
    case kMember: return expect('s', &m.member);
    case kErrorName: return expect('s', &m.errorName);
    case kDestination: return expect('s', &m.destination);
    case kSender: return expect('s', &m.sender);
    case kSignature: return expect('g', &m.signature);
    case kReplySerial: {
      std::uint32_t serial = 0;
      if (type != 'u' || !r.u32(serial)) return false;
      m.replySerial = serial;
      return true;
    }
    default: break;
  }
  std::string ignored;
  std::uint8_t ignoredByte = 0;
  switch (type) {
    case 's':
    case 'o': return r.string(ignored);
    case 'g': return r.signature(ignored);
    case 'y': return r.byte(ignoredByte);
    case 'n':
    case 'q': return r.skip(2);
    case 'b':
    case 'i':
    case 'u':
    case 'h': return r.skip(4);
    case 'x':
    case 't':
    case 'd': return r.skip(8);
    default: return false;
  }
}

bool hasRequiredFields(const Message& m) {
  switch (m.type) {
    case Type::kMethodCall: return !m.path.empty() && !m.member.empty();
    case Type::kMethodReturn: return m.replySerial.has_value();
    case Type::kError: return m.replySerial.has_value() && !m.errorName.empty();
    case Type::kSignal: return !m.path.empty() && !m.interface.empty() && !m.member.empty();
  }
  return false;
}

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void pad(std::string& out, std::size_t n) { out.resize(alignedTo(out.size(), n), '\0'); }

void putString(std::string& out, std::string_view s) {
  pad(out, 4);
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
  out.push_back('\0');
}

void putField(std::string& out, Field code, char type, std::string_view value) {
  pad(out, 8);
  out.push_back(static_cast<char>(code));
  out.append({'\1', type, '\0'});
  if (type == 'g') {
    out.push_back(static_cast<char>(value.size()));
    out.append(value);
    out.push_back('\0');
  } else {
    putString(out, value);
  }
}

}  // namespace

std::optional<std::size_t> MessageLength(std::string_view head) {
  if (head.size() < kFixedHead || (head[0] != 'l' && head[0] != 'B') || head[3] != '\1') return std::nullopt;
  const bool big = head[0] == 'B';
  const std::uint32_t body = u32At(head, 4, big);
  const std::uint32_t fields = u32At(head, 12, big);
  if (fields > kMaxArray || body > kMaxMessage) return std::nullopt;
  const std::size_t total = alignedTo(kFixedHead + fields, 8) + body;
  if (total > kMaxMessage) return std::nullopt;
  return total;
}

std::optional<Message> Parse(std::string_view bytes) {
  const auto length = MessageLength(bytes);
  if (!length || *length != bytes.size()) return std::nullopt;
  const auto type = static_cast<std::uint8_t>(bytes[1]);
  if (type < 1 || type > 4) return std::nullopt;
  Message m;
  m.type = static_cast<Type>(type);
  m.bigEndian = bytes[0] == 'B';
  m.serial = u32At(bytes, 8, m.bigEndian);
  if (m.serial == 0) return std::nullopt;
  const std::size_t fieldsEnd = kFixedHead + u32At(bytes, 12, m.bigEndian);
  Reader fields(bytes.substr(0, fieldsEnd), m.bigEndian, kFixedHead);
  while (!fields.atEnd()) {
    std::uint8_t code = 0;
    std::string signature;
    if (!fields.align(8) || !fields.byte(code) || !fields.signature(signature) || signature.size() != 1 ||
        !readField(fields, code, signature[0], m)) {
      return std::nullopt;
    }
  }
  const std::size_t bodyStart = alignedTo(fieldsEnd, 8);
  for (std::size_t i = fieldsEnd; i < bodyStart; ++i) {
    if (bytes[i] != '\0') return std::nullopt;
  }
  if (!hasRequiredFields(m)) return std::nullopt;
  m.body.assign(bytes.substr(bodyStart));
  if (m.signature.empty() && !m.body.empty()) return std::nullopt;
  return m;
}

std::optional<std::vector<Value>> ReadBody(const Message& message) {
  Reader r(message.body, message.bigEndian);
  std::vector<Value> values;
  for (const char type : message.signature) {
    std::uint32_t n = 0;
    std::string s;
    switch (type) {
      case 'u':
        if (!r.u32(n)) return std::nullopt;
        values.emplace_back(n);
        break;
      case 'b':
        if (!r.u32(n) || n > 1) return std::nullopt;
        values.emplace_back(n == 1);
        break;
      case 's':
      case 'o':
        if (!r.string(s)) return std::nullopt;
        values.emplace_back(std::move(s));
        break;
      case 'g':
        if (!r.signature(s)) return std::nullopt;
        values.emplace_back(std::move(s));
        break;
      default: return std::nullopt;
    }
  }
  if (!r.atEnd()) return std::nullopt;
  return values;
}

std::string BrokerCall(std::uint32_t serial, std::string_view member, std::optional<std::string_view> argument) {
  constexpr std::string_view kBroker = "org.freedesktop.DBus";
  std::string body;
  if (argument) putString(body, *argument);
  std::string out = {'l', static_cast<char>(Type::kMethodCall), '\0', '\1'};
  putU32(out, static_cast<std::uint32_t>(body.size()));
  putU32(out, serial);
  putU32(out, 0);  // the fields' length, set below
  putField(out, kPath, 'o', "/org/freedesktop/DBus");
  putField(out, kDestination, 's', kBroker);
  putField(out, kInterface, 's', kBroker);
  putField(out, kMember, 's', member);
  if (argument) putField(out, kSignature, 'g', "s");
  const auto fields = static_cast<std::uint32_t>(out.size() - kFixedHead);
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<char>((fields >> (8 * i)) & 0xff);
  pad(out, 8);
  return out + body;
}

}  // namespace quellor::sysevents::buswire
