#include "networkmanager/release.h"

#include <cmath>
#include <functional>
#include <locale.h>
#include <string_view>

#include <re2/re2.h>

#include "common/file.h"
#include "common/text.h"

namespace quellor::networkmanager {
namespace {

// Both patterns are ASCII; matching bytes (Latin-1 mode) lets "." take any
// byte, so a name holding invalid UTF-8 is still captured whole.
RE2::Options bytePatterns() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// Compiled once and shared read-only by every thread; a function-local
// static is safe even if another file's start-up code asks first.
const RE2& osNameVersionRegex() {
  static const RE2 re(R"re(^(NAME|VERSION)="?(\w+)"?)re", bytePatterns());
  return re;
}

const RE2& osRHNameVersionRegex() {
  static const RE2 re(R"re(^(.+) release ([0-9.]+) \((.+)\))re", bytePatterns());
  return re;
}

// Compiled while the program starts, before any request can ask.
[[maybe_unused]] const bool patternsReady = (osNameVersionRegex(), osRHNameVersionRegex(), true);

// A line this long (without its newline) ends the reading of a file.
constexpr size_t kMaxLine = 64 * 1024;
// A longer file is read as no file: these files are a few lines long, and
// one that never ends (a link to a device) must not take the memory.
constexpr size_t kMaxFile = 1024 * 1024;

// Calls `fn` for every line of the file, without the newline and without a
// trailing carriage return. A missing, unreadable or overlong file gives no
// lines; an overlong line ends the file quietly.
void forEachLine(const std::string& path, const std::function<void(std::string_view)>& fn) {
  const Result<std::string> content = file::ReadWhole(path, kMaxFile);
  if (!content.err.ok()) return;
  text::AnyLine(content.value, [&fn](std::string_view line) {
    if (line.size() >= kMaxLine) return true;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    return false;
  });
}

bool isDigitIn(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  char l = static_cast<char>(c | 0x20);
  return hex && l >= 'a' && l <= 'f';
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

// Parses `s` as a 32-bit float with the usual strict rules: the whole text
// is one number (optional sign; decimal with optional fraction and e
// exponent; or 0x hex mantissa with a mandatory p exponent, where
// underscores may separate digits; or inf, infinity, nan). A finite number
// too large for 32 bits fails; it never rounds to infinity.
bool parseFloat32(std::string_view s, float& out) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (equalFoldAscii(body, "inf") || equalFoldAscii(body, "infinity")) {
    out = s[0] == '-' ? -INFINITY : INFINITY;
    return true;
  }
  if (equalFoldAscii(s, "nan")) {
    out = NAN;
    return true;
  }

  bool hex = body.size() >= 2 && body[0] == '0' && (body[1] | 0x20) == 'x';
  std::string clean(s.substr(0, s.size() - body.size()));  // the sign
  size_t i = 0;
  char prev = '^';  // '^' start, '0' digit or base prefix, '_' underscore, '!' other
  if (hex) {
    clean += "0x";
    i = 2;
    prev = '0';
  }
  auto underscore = [&]() {
    if (!hex || prev != '0') return false;
    prev = '_';
    return true;
  };
  auto digit = [&](char c) {
    clean += c;
    prev = '0';
  };
  auto other = [&](char c) {
    if (prev == '_') return false;
    clean += c;
    prev = '!';
    return true;
  };

  bool digits = false, dot = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c == '_') {
      if (!underscore()) return false;
    } else if (c == '.' && !dot) {
      dot = true;
      if (!other(c)) return false;
    } else if (isDigitIn(c, hex)) {
      digits = true;
      digit(c);
    } else {
      break;
    }
  }
  if (!digits) return false;

  bool exponent = false;
  if (i < body.size() && (body[i] | 0x20) == (hex ? 'p' : 'e')) {
    if (!other(body[i])) return false;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      if (!other(body[i])) return false;
      ++i;
    }
    for (; i < body.size(); ++i) {
      char c = body[i];
      if (c == '_') {
        if (!underscore()) return false;
      } else if (c >= '0' && c <= '9') {
        exponent = true;
        digit(c);
      } else {
        break;
      }
    }
    if (!exponent) return false;
  }
  if (i != body.size() || prev == '_') return false;
  if (hex && !exponent) return false;

  // Always the C locale, whatever the process has set: "." is the point.
  static const locale_t kCLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  float f = strtof_l(clean.c_str(), &end, kCLocale);
  if (end != clean.c_str() + clean.size() || std::isinf(f)) return false;
  out = f;
  return true;
}

}  // namespace

Release::Release(ReleaseFiles files) : files_(std::move(files)) {}

std::pair<std::string, std::string> Release::GetOSVersion() const {
  std::string name = "Linux";
  std::string version = "Unknown";

  forEachLine(files_.osRelease, [&](std::string_view line) {
    std::string key, value;
    if (RE2::PartialMatch(line, osNameVersionRegex(), &key, &value)) {
      (key == "NAME" ? name : version) = value;
    }
  });
  // Read independently of the first file; its values win.
  forEachLine(files_.redhatRelease, [&](std::string_view line) {
    std::string n, v;
    if (RE2::PartialMatch(line, osRHNameVersionRegex(), &n, &v)) {
      name = std::move(n);
      version = std::move(v);
    }
  });
  return {name, version};
}

Result<std::string> Release::GetOSVersionString() const {
  auto [name, version] = GetOSVersion();
  return {name + " - " + version, {}};
}

bool Release::IsOSLegacy() const {
  auto [name, version] = GetOSVersion();
  float v = 0;
  if (!parseFloat32(version, v)) return false;
  if (name == "CentOS" || name == "Red Hat Enterprise Linux Server") return v < 7.0f;
  return false;
}

}  // namespace quellor::networkmanager
