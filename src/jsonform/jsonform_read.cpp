// The reader's event loop over the JSON tokenizer (tokenizer.h), and the
// non-template helpers of field binding.
//
// Text handling before tokenizing:
// - Each byte that is not part of valid UTF-8 is read as U+FFFD, inside
//   strings as elsewhere (the tokenizer copies the bytes of strings as they
//   are; a stray byte outside a string is a syntax error either way).
// - Each \u escape of a UTF-16 surrogate that is not part of a high-low pair
//   reads as U+FFFD; the tokenizer refuses them. The rewrite keeps the
//   length, so it is done in place on the text's copy.
// - A number too large for a double (1e400) is valid JSON but the tokenizer
//   stops at it. Such numbers are rewritten to a stand-in that is still
//   beyond every field's range and keeps its integer or fraction form, so
//   the field it meets reports the same problem and reading goes on.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "jsonform/jsonform.h"
#include "tokenizer.h"

namespace quellor::jsonform::detail {

// ------------------------------------------------------------ decoder

void Decoder::OpenObject(void* target, MemberFn member, std::string_view field) {
  stack_.push_back(Frame{FrameKind::Object, target, member, nullptr, field,
                         Slot{SkipOps(), nullptr, {}}, 0, 0});
}

void Decoder::OpenArray(void* target, AppendFn append, std::string_view field, std::size_t maxBytes) {
  stack_.push_back(Frame{FrameKind::Array, target, nullptr, append, field, Slot{}, 0, maxBytes});
}

void Decoder::Skip(const Event& e) {
  if (e.kind == EventKind::Object || e.kind == EventKind::Array) {
    stack_.push_back(Frame{FrameKind::Skip, nullptr, nullptr, nullptr, {}, Slot{}, 1, 0});
  }
}

void Decoder::Problem(std::string message) {
  if (!problem_.ok()) return;
  problem_ = AtTop() ? Error::InvalidInput(std::move(message)) : Error::PartlyInvalid(std::move(message));
}

namespace {

std::string_view kindName(EventKind k) {
  switch (k) {
    case EventKind::Null: return "null";
    case EventKind::Bool: return "boolean";
    case EventKind::Integer:
    case EventKind::Unsigned:
    case EventKind::Float: return "number";
    case EventKind::String: return "string";
    case EventKind::Object: return "object";
    case EventKind::Array: return "array";
  }
  return "value";
}

std::string label(std::string_view field, std::string_view typeName) {
  std::string s(field.empty() ? std::string_view("value") : field);
  s.append(" (").append(typeName).append(")");
  return s;
}

}  // namespace

void Decoder::Mismatch(const Event& e, std::string_view field, std::string_view typeName) {
  // Reported before the skip, which opens a frame of its own.
  if (problem_.ok()) {
    Problem("JSON " + std::string(kindName(e.kind)) + " cannot fill " + label(field, typeName));
  }
  Skip(e);
}

void LengthProblem(Decoder& d, std::string_view field, std::size_t size, std::size_t maxBytes) {
  d.Problem("JSON string of " + std::to_string(size) + " bytes is longer than the " + std::to_string(maxBytes) +
            " bytes of " + label(field, "string"));
}

void NumberProblem(Decoder& d, std::string_view field, std::string_view typeName,
                   bool fractional) {
  d.Problem(std::string(fractional ? "JSON number with a fraction or exponent for "
                                   : "JSON number out of range for ") +
            label(field, typeName));
}

void Decoder::Value(const Event& e) {
  if (stack_.empty()) {
    root_.ops->take(*this, root_.target, root_.field, e, root_.maxBytes);
    return;
  }
  Frame& f = stack_.back();
  switch (f.kind) {
    case FrameKind::Skip:
      if (e.kind == EventKind::Object || e.kind == EventKind::Array) ++f.depth;
      return;
    case FrameKind::Object: {
      const Slot s = f.pending;  // take() may grow the stack
      s.ops->take(*this, s.target, s.field, e, s.maxBytes);
      return;
    }
    case FrameKind::Array: {
      const Slot s = f.append(f.target, f.field, f.maxBytes);
      s.ops->take(*this, s.target, s.field, e, s.maxBytes);
      return;
    }
  }
}

void Decoder::Key(std::string& key) {
  Frame& f = stack_.back();
  if (f.kind == FrameKind::Object) f.pending = f.member(f.target, key);
}

void Decoder::End() {
  Frame& f = stack_.back();
  if (f.kind == FrameKind::Skip && --f.depth > 0) return;
  stack_.pop_back();
}

namespace {

void takeNothing(Decoder& d, void*, std::string_view, const Event& e, std::size_t) { d.Skip(e); }

constexpr TypeOps kSkipOps{&takeNothing, "skipped"};

}  // namespace

const TypeOps* SkipOps() { return &kSkipOps; }

// ------------------------------------------------------------ binding helpers

int MatchField(const std::string_view* names, std::size_t count, std::string_view key) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  const auto isAscii = [](std::string_view s) {
    for (const char c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  };
  const bool ascii = isAscii(key);
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view n = names[i];
    if (ascii && isAscii(n)) {
      // Plain ASCII on both sides folds byte by byte.
      if (n.size() != key.size()) continue;
      std::size_t j = 0;
      while (j < n.size() && lower(n[j]) == lower(key[j])) ++j;
      if (j == n.size()) return static_cast<int>(i);
    } else if (text::EqualFold(names[i], key)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool ParseFloat32(std::string_view raw, double approx, float& out) {
  float f = 0;
  const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), f);
  if (r.ec == std::errc()) {
    out = f;
    return true;
  }
  if (r.ec == std::errc::result_out_of_range && std::fabs(approx) < 1) {
    out = std::signbit(approx) ? -0.0f : 0.0f;  // too small: rounds to zero
    return true;
  }
  return false;
}

// ------------------------------------------------------------ text preparation

namespace {

bool validUtf8(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    const char32_t c = text::DecodeRune(s, i, len);
    if (c == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t c = text::DecodeRune(s, i, len);
    if (c == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Where the next escape of an unpaired surrogate at or after `from` starts,
// or npos. Every backslash of valid JSON starts an escape, so walking them
// pairwise from the front never mistakes an escaped backslash for one.
std::size_t nextUnpairedSurrogate(std::string_view s, std::size_t from) {
  for (std::size_t i = s.find('\\', from); i != std::string_view::npos; i = s.find('\\', i)) {
    const long unit = EscapedUnit(s, i);
    if (unit < 0) {
      i += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = EscapedUnit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
      return i;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return i;
    i += 6;
  }
  return std::string_view::npos;
}

bool numberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Rewrites every number token that overflows a double (see the top).
std::string replaceHugeNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, s.size());
      out.append(s.substr(i, j - i));
      i = j;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < s.size() && numberChar(s[j])) ++j;
      const std::string token(s.substr(i, j - i));
      const double v = std::strtod(token.c_str(), nullptr);
      if (std::isinf(v)) {
        if (c == '-') out.push_back('-');
        const bool fractional = token.find_first_of(".eE") != std::string::npos;
        out.append(fractional ? "1e39" : "1000000000000000000000000000000000000000");
      } else {
        out.append(token);
      }
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace

Error Decode(std::string_view text, void* ctx, Slot (*fresh)(void*), void (*commit)(void*)) {
  std::string storage;
  std::string_view input = text;
  if (!validUtf8(input)) {
    storage = replaceInvalidUtf8(input);
    input = storage;
  }
  if (std::size_t at = nextUnpairedSurrogate(input, 0); at != std::string_view::npos) {
    if (input.data() != storage.data()) storage.assign(input);
    for (; at != std::string_view::npos; at = nextUnpairedSurrogate(storage, at + 6)) {
      storage.replace(at + 2, 4, "fffd");
    }
    input = storage;
  }
  for (bool rewritten = false;; rewritten = true) {
    Decoder d(fresh(ctx));
    const TokenizeResult read = Tokenize(input, d);
    if (read.ok) {
      commit(ctx);
      return d.TakeProblem();
    }
    if (!read.hugeNumber || rewritten) return Error::InvalidInput("invalid JSON: " + read.syntax);
    storage = replaceHugeNumbers(input);
    input = storage;
  }
}

}  // namespace quellor::jsonform::detail
