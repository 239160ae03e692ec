#include "accountapi/exchange.h"

#include <charconv>
#include <climits>
#include <utility>
#include <vector>

namespace quellor::accountapi {
namespace {

// How an error's kind travels between the helper and the service.
constexpr std::pair<Error::Kind, std::string_view> kKindNames[] = {
    {Error::Kind::kNotFound, "not-found"},   {Error::Kind::kInvalidInput, "invalid-input"},
    {Error::Kind::kPartlyInvalid, "partly-invalid"},
    {Error::Kind::kIOError, "io-error"},     {Error::Kind::kToolFailed, "tool-failed"},
    {Error::Kind::kUnreachable, "unreachable"}, {Error::Kind::kRejected, "rejected"},
    {Error::Kind::kInternal, "internal"},
};

// A kind missing from the table travels as "internal", the same fallback withKind uses for a name
// it does not know.
std::string_view kindName(Error::Kind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "internal";
}

Error withKind(std::string_view name, std::string message) {
  for (const auto& [kind, known] : kKindNames) {
    if (known == name) return Error::OfKind(kind, std::move(message));
  }
  return Error::Internal(std::move(message));
}

// For the key "status" and the value "200" this appends "status 3", a line feed, "200" and a line
// feed. The key must be non-empty and free of spaces and line feeds, because parseFields ends it
// at the first space.
void addField(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ' ';
  out += std::to_string(value.size());
  out += '\n';
  out += value;
  out += '\n';
}

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// The fields of `text` in order; an error when it is not a whole sequence
// of them.
Result<Fields> parseFields(std::string_view text) {
  // The views stored here point into the caller's text and are valid only as long as it is. Empty
  // text gives no fields and no error; the decoders decide which fields are required.
  Result<Fields> r;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    const size_t lf = text.find('\n');
    // A space found after the line feed belongs to the value, which means the head itself has
    // none.
    if (space == std::string_view::npos || lf == std::string_view::npos || space > lf || space == 0) {
      r.err = Error::InvalidInput("malformed field head");
      return r;
    }
    size_t length = 0;
    const char* first = text.data() + space + 1;
    const char* last = text.data() + lf;
    auto [end, ec] = std::from_chars(first, last, length);
    // The length must be digits only and fit in what remains, with one byte left for the closing
    // line feed. Testing it against the remainder first keeps the later subtraction from wrapping.
    // For "body 5", a line feed, "hello" and a line feed, 6 bytes remain after the head, 5 are the
    // value and 1 is the end.
    if (ec != std::errc() || end != last || first == last || length > text.size() - lf - 1 ||
        text.size() - lf - 1 - length < 1 || text[lf + 1 + length] != '\n') {
      r.err = Error::InvalidInput("malformed length of field \"" + std::string(text.substr(0, space)) + "\"");
      return r;
    }
    r.value.emplace_back(text.substr(0, space), text.substr(lf + 1, length));
    // Drops the head, the value and both line feeds: with the head's line feed at 6 and a length
    // of 5, that is 13 bytes.
    text.remove_prefix(lf + 2 + length);
  }
  return r;
}

// Accepts a number only if it uses up the whole text, so "12x" and "" fail. A minus sign is
// allowed; callers check the range themselves.
bool parseNumber(std::string_view text, long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

// A line break in a value would end the header early and start another, and a NUL would cut it
// short as a C string. The message names the header but not its value, which may be a password.
Error CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error::InvalidInput("invalid value for header \"" + name +
                                 "\": it holds a line break or NUL; nothing was sent");
    }
  }
  return {};
}

std::string EncodeRequest(const Endpoint& endpoint, const Headers& headers) {
  std::string out;
  addField(out, "url", endpoint.url);
  addField(out, "ca-file", endpoint.caFile);
  addField(out, "connect-ms", std::to_string(endpoint.limits.connect.count()));
  addField(out, "total-ms", std::to_string(endpoint.limits.total.count()));
  if (endpoint.socketMark != 0) addField(out, "socket-mark", std::to_string(endpoint.socketMark));
  for (const auto& [name, value] : headers) addField(out, "header", name + ":" + value);
  return out;
}

Error DecodeRequest(std::string_view text, Endpoint& endpoint, Headers& headers) {
  Result<Fields> fields = parseFields(text);
  if (!fields.err.ok()) return fields.err;
  endpoint = {};
  headers.clear();
  bool haveUrl = false;
  for (const auto& [key, value] : fields.value) {
    long long ms = 0;
    if (key == "url") {
      endpoint.url = value;
      haveUrl = true;
    } else if (key == "ca-file") {
      endpoint.caFile = value;
    } else if (key == "connect-ms" || key == "total-ms") {
      if (!parseNumber(value, ms) || ms <= 0 || ms > LONG_MAX) {
        return Error::InvalidInput("invalid " + std::string(key) + ": \"" + std::string(value) + "\"");
      }
      (key == "connect-ms" ? endpoint.limits.connect : endpoint.limits.total) = std::chrono::milliseconds(ms);
    } else if (key == "socket-mark") {
      if (!parseNumber(value, ms) || ms <= 0 || ms > 0xffffffffLL) {
        return Error::InvalidInput("invalid socket-mark: \"" + std::string(value) + "\"");
      }
      endpoint.socketMark = static_cast<std::uint32_t>(ms);
    } else if (key == "header") {
      const size_t colon = value.find(':');
      if (colon == std::string_view::npos || colon == 0) return Error::InvalidInput("header without a name");
      headers.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    } else {
      return Error::InvalidInput("unknown field \"" + std::string(key) + "\"");
    }
  }
  if (!haveUrl) return Error::InvalidInput("no url");
  return {};
}

std::string EncodeAnswer(const Result<Answer>& answer) {
  std::string out;
  if (!answer.err.ok()) {
    addField(out, "error-kind", kindName(answer.err.kind()));
    addField(out, "error", answer.err.message());
    return out;
  }
  out.reserve(answer.value.body.size() + 64);
  addField(out, "status", std::to_string(answer.value.status));
  addField(out, "body", answer.value.body);
  return out;
}

Result<Answer> DecodeAnswer(std::string_view text) {
  auto unreadable = [](const std::string& why) -> Result<Answer> {
    // Any answer that breaks the format becomes an internal error bearing the helper's name, which
    // sets it apart from errors the helper itself reported.
    return {{}, Error::Internal(std::string(kHelperName) + ": unreadable answer: " + why)};
  };
  Result<Fields> fields = parseFields(text);
  if (!fields.err.ok()) return unreadable(fields.err.message());
  std::string_view kind, message, status, body;
  bool haveStatus = false, haveBody = false, haveError = false;
  for (const auto& [key, value] : fields.value) {
    if (key == "error-kind") {
      kind = value;
    } else if (key == "error") {
      message = value;
      haveError = true;
    } else if (key == "status") {
      status = value;
      haveStatus = true;
    } else if (key == "body") {
      body = value;
      haveBody = true;
    } else {
      return unreadable("unknown field \"" + std::string(key) + "\"");
    }
  }
  // An error takes precedence even if a status and a body came as well.
  if (haveError) {
    if (message.empty()) return unreadable("empty error");
    return {{}, withKind(kind, std::string(message))};
  }
  long long code = 0;
  if (!haveStatus || !haveBody || !parseNumber(status, code) || code < 0 || code > 999) {
    return unreadable("no status and body");
  }
  // The body is copied out of the view, so the result does not depend on the caller's text.
  return {{static_cast<long>(code), std::string(body)}, {}};
}

}  // namespace quellor::accountapi
