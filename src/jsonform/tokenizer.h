// The JSON tokenizer of the reader: strict RFC 8259 over a text already
// prepared by the reader (valid UTF-8, every \u surrogate escape paired; see
// jsonform_read.cpp), in one pass and without recursion, handing each value,
// key and container end to a handler as it goes:
//
//   void Value(const Event&);  // scalars, and the start of a container
//   void Key(std::string&);    // an object member's key (may be moved from)
//   void End();                // the end of the innermost open container
//
// Numbers: an integer without fraction or exponent is Integer when
// negative, else Unsigned; one beyond 64 bits, and every other number, is
// Float with its text. A number beyond the range of a double stops the
// tokenizer (`hugeNumber`). A byte order mark at the very start is skipped.
// Internal to jsonform.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "jsonform/jsonform.h"

namespace quellor::jsonform::detail {

// The code unit of a \uXXXX escape at s[i], or -1 when there is none.
inline long EscapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

struct TokenizeResult {
  bool ok = false;
  bool hugeNumber = false;  // stopped at a number beyond a double
  std::string syntax;       // why the text is not JSON
};

template <class Handler>
class Tokenizer {
 public:
  Tokenizer(std::string_view text, Handler& handler)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), handler_(handler) {}

  TokenizeResult Run() {
    result_.ok = run();
    return std::move(result_);
  }

 private:
  bool run() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
          static_cast<unsigned char>(p_[2]) != 0xBF) {
        return fail("invalid byte order mark");
      }
      p_ += 3;
    }
    std::vector<char> open;  // '{' or '[' for each open container
    while (true) {
      // A value.
      skipSpace();
      if (p_ == end_) return fail("unexpected end of input; expected a value");
      bool closed = true;  // the value is whole (a scalar or an empty container)
      if (*p_ == '{' || *p_ == '[') {
        const bool object = *p_ == '{';
        ++p_;
        Event e;
        e.kind = object ? EventKind::Object : EventKind::Array;
        handler_.Value(e);
        skipSpace();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          handler_.End();
        } else {
          open.push_back(object ? '{' : '[');
          if (object && !key()) return false;
          closed = false;
        }
      } else if (!scalar()) {
        return false;
      }
      if (!closed) continue;
      // After a value: a comma, the end of its container or of the text.
      while (true) {
        skipSpace();
        if (open.empty()) {
          // A NUL byte ends the text as well as its end does.
          return p_ == end_ || *p_ == '\0' || fail("unexpected text after the value; expected end of input");
        }
        const char close = open.back() == '{' ? '}' : ']';
        if (p_ == end_) return fail(std::string("unexpected end of input; expected ',' or '") + close + "'");
        if (*p_ == close) {
          ++p_;
          open.pop_back();
          handler_.End();
          continue;
        }
        if (*p_ != ',') return fail(std::string("unexpected character; expected ',' or '") + close + "'");
        ++p_;
        if (open.back() == '{' && !key()) return false;
        break;
      }
    }
  }

 static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void skipSpace() {
    while (p_ != end_ && space(*p_)) ++p_;
  }

  // Notes why the text is not JSON; false.
  bool fail(std::string what) {
    // Where, as line and column (bytes) of the offending byte.
    std::size_t line = 1, column = 1;
    for (const char* q = begin_; q < p_; ++q) {
      if (*q == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    result_.syntax = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
    return false;
  }

  // A member key and its colon.
  bool key() {
    skipSpace();
    if (p_ == end_ || *p_ != '"') return fail("expected a string as member key");
    if (!string()) return false;
    handler_.Key(buf_);
    skipSpace();
    if (p_ == end_ || *p_ != ':') return fail("expected ':' after a member key");
    ++p_;
    return true;
  }

  bool scalar() {
    Event e;
    switch (*p_) {
      case '"':
        if (!string()) return false;
        e.kind = EventKind::String;
        e.string = &buf_;
        break;
      case 't':
        if (!literal("true")) return false;
        e.kind = EventKind::Bool;
        e.boolean = true;
        break;
      case 'f':
        if (!literal("false")) return false;
        e.kind = EventKind::Bool;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default:
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return fail("invalid literal");
        if (!number(e)) return false;
    }
    handler_.Value(e);
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return fail("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  std::string_view rest(const char* from) const {
    return std::string_view(from, static_cast<std::size_t>(end_ - from));
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Event& e) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return fail("invalid number; expected a digit");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return fail("invalid number; expected a digit after '.'");
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return fail("invalid number; expected a digit in the exponent");
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (integral) {
      if (negative) {
        if (std::from_chars(start, p_, e.integer).ec == std::errc()) {
          e.kind = EventKind::Integer;
          e.minusZero = e.integer == 0;
          return true;
        }
      } else if (std::from_chars(start, p_, e.unsignedValue).ec == std::errc()) {
        e.kind = EventKind::Unsigned;
        return true;
      }
    }
    e.kind = EventKind::Float;
    e.raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
    if (std::from_chars(start, p_, e.real).ec != std::errc()) {
      // Beyond the range of a double, one way or the other: too small
      // reads as zero, too large stops here.
      e.real = std::strtod(std::string(e.raw).c_str(), nullptr);
      if (std::isinf(e.real)) {
        result_.hugeNumber = true;
        p_ = start;
        return fail("number overflow");
      }
    }
    return true;
  }

  // The string at p_ (its opening quote) into buf_.
  bool string() {
    ++p_;
    buf_.clear();
    while (true) {
      // Runs of bytes that stand for themselves (UTF-8 is valid here).
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      buf_.append(run, p_);
      if (p_ == end_) return fail("unexpected end of input in a string");
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return fail("control character in a string must be escaped");
      if (end_ - p_ < 2) return fail("unexpected end of input in a string");
      const char c = p_[1];
      p_ += 2;
      switch (c) {
        case '"': buf_.push_back('"'); break;
        case '\\': buf_.push_back('\\'); break;
        case '/': buf_.push_back('/'); break;
        case 'b': buf_.push_back('\b'); break;
        case 'f': buf_.push_back('\f'); break;
        case 'n': buf_.push_back('\n'); break;
        case 'r': buf_.push_back('\r'); break;
        case 't': buf_.push_back('\t'); break;
        case 'u': {
          long unit = EscapedUnit(rest(p_ - 2), 0);
          if (unit < 0) return fail("'\\u' must be followed by four hex digits");
          p_ += 4;
          if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Paired, as prepared: a high half then "\u" and a low half.
            const long low = unit <= 0xDBFF ? EscapedUnit(rest(p_), 0) : -1;
            if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate escape");
            p_ += 6;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          text::AppendRune(buf_, static_cast<char32_t>(unit));
          break;
        }
        default:
          p_ -= 1;
          return fail("invalid escape in a string");
      }
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Handler& handler_;
  std::string buf_;  // the current string or key
  TokenizeResult result_;
};

template <class Handler>
TokenizeResult Tokenize(std::string_view text, Handler& handler) {
  return Tokenizer<Handler>(text, handler).Run();
}

}  // namespace quellor::jsonform::detail
