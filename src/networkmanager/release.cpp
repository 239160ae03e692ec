#include "networkmanager/release.h"

#include <cmath>
#include <functional>
#include <locale.h>
#include <string_view>

#include "common/file.h"
#include "common/text.h"

namespace quellor::networkmanager {
namespace {

bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// "NAME=..." or "VERSION=..." of os-release, quoted or not: the key and the
// value's leading run of word bytes ("6 (Final)" is 6).
bool parseNameOrVersion(std::string_view line, std::string& key, std::string& value) {
  std::string_view found;
  for (std::string_view k : {std::string_view("NAME="), std::string_view("VERSION=")}) {
    if (line.starts_with(k)) found = k;
  }
  if (found.empty()) return false;
  size_t pos = found.size();
  if (pos < line.size() && line[pos] == '"') ++pos;
  const size_t from = pos;
  while (pos < line.size() && isWordByte(line[pos])) ++pos;
  if (pos == from) return false;
  key.assign(found.substr(0, found.size() - 1));
  value.assign(line.substr(from, pos - from));
  return true;
}

// A redhat-release line, "NAME release 6.10 (CODENAME)", bytes taken as
// they are. The name is the longest that leaves a well-formed rest: the
// last " release " followed by a version of digits and dots, " (", at least
// one byte and a ')' later on.
bool parseRedhatRelease(std::string_view line, std::string& name, std::string& version) {
  constexpr std::string_view kRelease = " release ";
  for (size_t at = line.rfind(kRelease); at != std::string_view::npos && at > 0;
       at = line.rfind(kRelease, at - 1)) {
    size_t pos = at + kRelease.size();
    const size_t from = pos;
    while (pos < line.size() && ((line[pos] >= '0' && line[pos] <= '9') || line[pos] == '.')) ++pos;
    if (pos == from || line.substr(pos, 2) != " (") continue;
    const size_t close = line.rfind(')');
    if (close == std::string_view::npos || close < pos + 3) continue;
    name.assign(line.substr(0, at));
    version.assign(line.substr(from, pos - from));
    return true;
  }
  return false;
}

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
    if (parseNameOrVersion(line, key, value)) {
      (key == "NAME" ? name : version) = value;
    }
  });
  // Read independently of the first file; its values win.
  forEachLine(files_.redhatRelease, [&](std::string_view line) {
    std::string n, v;
    if (parseRedhatRelease(line, n, v)) {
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
