#include "common/text.h"

#include <algorithm>
#include <iterator>

namespace quellor::text {

namespace {

struct CaseRange {
  char32_t first, last;
  int stride, delta;
};

#include "casetables.inc"

// The code point a table maps `c` to (itself when no range holds it).
template <size_t N>
char32_t mapped(const CaseRange (&table)[N], char32_t c) {
  // Finds the first range whose last code point is not below c. This needs ranges sorted by last
  // and not overlapping; otherwise the search may land on the wrong one.
  const CaseRange* r = std::lower_bound(std::begin(table), std::end(table), c,
                                        [](const CaseRange& range, char32_t v) { return range.last < v; });
  // The range found may still start above c, or hold only every stride-th code point. With first
  // 0x100 and stride 2, 0x102 is mapped and 0x101 comes back unchanged.
  if (r == std::end(table) || c < r->first || (c - r->first) % static_cast<char32_t>(r->stride) != 0) {
    return c;
  }
  // The sum is signed because a delta may be negative.
  return static_cast<char32_t>(static_cast<int>(c) + r->delta);
}

}  // namespace

char32_t SimpleLower(char32_t c) { return mapped(kLowerRanges, c); }

// Folding is kept apart from lower-casing: in Unicode, final sigma U+03C2 is already lower case
// yet folds to U+03C3, so that only folding makes the two sigmas compare equal.
char32_t SimpleFold(char32_t c) { return mapped(kFoldRanges, c); }

bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The caller must pass pos below s.size(), as the first byte is read unchecked. E2 82 AC gives
// 0x2, then 0x82, then 0x20AC, with len 3.
char32_t DecodeRune(std::string_view s, size_t pos, size_t& len) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  // Stays 1 on every failing return, so the caller resumes at the very next byte and loses no
  // valid character after a bad one.
  len = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; c = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { need = 2; c = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { need = 3; c = b0 & 0x07; min = 0x10000; }
  else return 0xFFFD;
  if (pos + need >= s.size()) return 0xFFFD;  // truncated sequence
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 would decode to 0, below min 0x800), values past the end of
  // Unicode and UTF-16 surrogates, so each character has one accepted encoding.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return c;
}

// The lead byte carries the length and the top bits, each later byte six more: U+00E9 becomes C3
// A9.
void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool AnyLine(std::string_view s, const std::function<bool(std::string_view)>& f) {
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    if (f(s.substr(0, nl))) return true;
    // Text ending in a line feed leaves an empty rest, so "a\n" yields the one line "a" and no
    // empty line after it.
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  }
  return false;
}

namespace {

// The characters that reorder the text around them when it is shown.
bool isBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string Loggable(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  const auto escapeByte = [&](unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  };
  for (size_t pos = 0; pos < s.size();) {
    size_t len = 1;
    const char32_t c = DecodeRune(s, pos, len);
    if (c == U'\\') {
      out += "\\\\";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c == 0xFFFD && len == 1)) {
      for (size_t i = 0; i < len; ++i) escapeByte(static_cast<unsigned char>(s[pos + i]));
    } else if (isBidiControl(c)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    } else {
      out.append(s.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

namespace {

// A decoded character, or an invalid byte kept as it was.
struct Unit {
  char32_t rune;
  bool valid;
  size_t len;
};

Unit next(std::string_view s, size_t pos) {
  size_t len;
  const char32_t c = DecodeRune(s, pos, len);
  // DecodeRune returns U+FFFD for a bad byte too. The length tells them apart, since a genuine
  // U+FFFD takes three bytes.
  const bool valid = !(c == 0xFFFD && len == 1 && static_cast<unsigned char>(s[pos]) >= 0x80);
  return {c, valid, len};
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const Unit u = next(s, begin);
    if (!u.valid || !IsSpace(u.rune)) break;
    begin += u.len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    // Goes back over continuation bytes, looking at four bytes at most, the longest UTF-8
    // character.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Unit u = next(s, start);
    if (start + u.len != end) {  // the tail is not one whole character
      break;
    }
    if (!u.valid || !IsSpace(u.rune)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    const Unit u = next(s, pos);
    if (!u.valid) {
      // Copies the bad byte itself; appending the decoded rune would turn it into the three bytes
      // of U+FFFD.
      out.push_back(s[pos]);
    } else if (u.rune < 0x80) {
      const char c = s[pos];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
    } else {
      AppendRune(out, SimpleLower(u.rune));
    }
    pos += u.len;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  // The two positions move separately because characters that fold alike may differ in encoded
  // length.
  while (i < a.size() && j < b.size()) {
    const Unit ua = next(a, i);
    const Unit ub = next(b, j);
    if (!ua.valid || !ub.valid) {
      if (ua.valid != ub.valid || a[i] != b[j]) return false;
    } else if (ua.rune != ub.rune && SimpleFold(ua.rune) != SimpleFold(ub.rune)) {
      return false;
    }
    i += ua.len;
    j += ub.len;
  }
  // If one text ends first, the other has characters left and the two are unequal.
  return i == a.size() && j == b.size();
}

// Differences are gathered over the full length, so the time taken does not tell where the first
// one lies. Unequal lengths return at once.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    // Hides diff from the optimiser, which could otherwise stop the loop
    // at the first difference.
    __asm__ volatile("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace quellor::text
