// The writer's leaf encodings: strings and numbers.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/text.h"
#include "jsonform/jsonform.h"

namespace quellor::jsonform::detail {

namespace {

// 1: byte needs a escape; 2: start of a multi-byte (or invalid) sequence.
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned code) {
  const char esc[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF],
                       kHex[(code >> 4) & 0xF], kHex[code & 0xF]};
  out.append(esc, sizeof esc);
}

}  // namespace

// Bytes from run to i are pending and go out unchanged in one append; each escape first flushes
// them, then moves run past the input it replaced.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(p[i]);
    const std::uint8_t cls = kClass[b];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      std::size_t len;
      const char32_t c = text::DecodeRune(s, i, len);
      // A genuine U+FFFD in the text is three bytes long, so length 1 tells a stray byte from it.
      const bool invalid = c == 0xFFFD && len == 1;
      // Valid characters simply stay in the run, except U+2028 and U+2029, which are line
      // terminators in older JavaScript.
      if (!invalid && c != 0x2028 && c != 0x2029) {
        i += len;
        continue;
      }
      out.append(p + run, i - run);
      appendU(out, invalid ? 0xFFFDu : static_cast<unsigned>(c));
      i += len;
      run = i;
      continue;
    }
    out.append(p + run, i - run);
    switch (b) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: appendU(out, b); break;  // other controls and < > &
    }
    ++i;
    run = i;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

void AppendFloat32(std::string& out, float f) {
  if (!std::isfinite(f)) {
    // JSON has no form for these; the reader leaves a field unchanged on null.
    out.append("null");
    return;
  }
  // The shortest digits that read back as f, as d.ddde+XX.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  const float a = std::fabs(f);
  // Zero is excluded because it would pass the lower test and come out in exponent form.
  if (a != 0 && (a < 1e-6f || a >= 1e21f)) {
    // Exponent form; a one-digit negative exponent loses its leading zero.
    const std::size_t n = s.size();
    // For example 1e-07 becomes 1e-7, while 1e-10 is kept. Positive exponents here are at least
    // 21, so they have no leading zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out.push_back(s[n - 1]);
    } else {
      out.append(s);
    }
    return;
  }
  // Plain decimal form from the same digits.
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  // A float's shortest form needs at most nine digits.
  char digits[16];
  std::size_t nd = 0;
  for (std::size_t i = 0; i < e; ++i) {
    if (s[i] != '.') digits[nd++] = s[i];
  }
  // The sign is already out, so negative zero is written as -0.
  if (nd == 1 && digits[0] == '0') {
    out.push_back('0');
    return;
  }
  // 1.23e-03 has exp -3: two zeros, then 123, giving 0.00123.
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  // 1.5e+02 has digits 15 and three integer places, so one zero is added: 150. 1.2345e+02 splits
  // into 123.45.
  const auto intDigits = static_cast<std::size_t>(exp) + 1;
  if (nd <= intDigits) {
    out.append(digits, nd);
    out.append(intDigits - nd, '0');
  } else {
    out.append(digits, intDigits);
    out.push_back('.');
    out.append(digits + intDigits, nd - intDigits);
  }
}

void AppendInt(std::string& out, std::int64_t v) {
  // The longest value, the int64 minimum, takes 20 characters, so to_chars cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace quellor::jsonform::detail
