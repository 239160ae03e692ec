#include "problemreport/report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/file.h"
#include "common/text.h"

namespace quellor::problemreport {
namespace {

// Bytes kept of one part: a table or a log never crowds out the rest.
constexpr std::size_t kPartLimit = 192 * 1024;
// Secrets shorter than this are not searched for: they would stand for
// too many harmless letters.
constexpr std::size_t kShortestSecret = 3;

constexpr std::string_view kCut = "[report cut: it may hold at most 1 MiB]\n";

struct Part {
  std::string heading;
  std::string text;  // as read; escaped and redacted when written
};

// A text read, or the one line that says why it could not be.
std::string unreadable(const Error& err) { return "(could not be read: " + err.message() + ")\n"; }

std::string toolOutput(process::Runner& runner, const std::vector<std::string>& argv) {
  std::string name = argv[0];
  for (std::size_t i = 1; i < argv.size() && i < 3; ++i) name += " " + argv[i];
  const process::RunResult r = runner.Run(argv, {name, kToolLimit, nullptr, {}, kPartLimit});
  if (!r.err.ok()) {
    std::string said = r.stderrText.empty() ? r.stdoutText : r.stderrText;
    if (said.size() > 512) said.resize(512);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    return "(could not be read: " + name + ": " + r.err.message() + (said.empty() ? "" : ": " + said) + ")\n";
  }
  return r.stdoutText.empty() ? "(empty)\n" : r.stdoutText;
}

std::string tools(process::Runner& runner, const std::vector<std::vector<std::string>>& commands) {
  std::string out;
  for (const auto& argv : commands) {
    std::string line = "$";
    for (const std::string& a : argv) line += " " + a;
    out += line + "\n" + toolOutput(runner, argv);
    if (!out.ends_with('\n')) out += '\n';
  }
  return out;
}

std::string fileText(const std::string& path) {
  const Result<std::string> read = file::ReadWhole(path, kPartLimit);
  if (!read.err.ok()) return unreadable(read.err);
  return read.value.empty() ? "(empty)\n" : read.value;
}

std::string onOff(bool b) { return b ? "on" : "off"; }

std::string settingsText(const StoredSettings& p) {
  const accountsettings::Settings& s = p.UserSettings;
  std::string out;
  out += "address: " + p.IP + ":" + std::to_string(p.Port) + "\n";
  out += "user: " + (text::TrimSpace(p.Username).empty() ? std::string("(nobody logged in)") : ShortUserName(p.Username)) +
         "\n";
  out += std::string("password: ") + (p.Password.empty() ? "(none)" : "(set, not shown)") + "\n";
  out += "server: " + p.ServerHostname + "\n";
  out += "protocol: " + p.Protocol + "\n";
  out += "kill switch: " + onOff(p.KillSwitch) + ", LAN access " + (p.KillSwitchLan ? "allowed" : "blocked") + "\n";
  out += "auto-connect: " + onOff(p.AutoConnect) + "\n";
  out += "account: " + std::string(s.Confirmed ? "confirmed" : "not confirmed") + ", level " + s.Vpn.AccountLevel +
         ", user id " + ShortUserName(s.UserId) + "\n";
  out += "locations: " + std::to_string(s.Vpn.Locations ? s.Vpn.Locations->size() : 0) + "\n";
  std::string protocols;
  for (const std::string& proto : s.Vpn.Protocols.value_or(std::vector<std::string>{})) {
    protocols += (protocols.empty() ? "" : " ") + proto;
  }
  out += "protocols offered: " + protocols + "\n";
  return out;
}

std::string hostFacts(process::Runner& runner, const Places& places) {
  std::string out;
  utsname u{};
  out += ::uname(&u) == 0 ? std::string("kernel: ") + u.sysname + " " + u.release + " " + u.version + " " + u.machine + "\n"
                          : "kernel: (could not be read)\n";
  out += "cgroup v2: " + std::string(::access(places.cgroupControllers.c_str(), F_OK) == 0 ? "yes" : "no") + "\n";
  out += "systemd-resolved: " +
         std::string(::access(places.resolvedStub.c_str(), F_OK) == 0 ? "running (its stub resolver file exists)"
                                                                       : "not running") +
         "\n";
  char target[512];
  const ssize_t n = ::readlink(places.resolvConf.c_str(), target, sizeof target - 1);
  out += places.resolvConf + ": " + (n > 0 ? "a link to " + std::string(target, static_cast<std::size_t>(n)) : "a file") +
         "\n";
  out += tools(runner, {{"nft", "--version"}, {"NetworkManager", "--version"}, {"nmcli", "--version"}});
  return out;
}

// Every occurrence of each secret in `text`, as it is and as escaping
// writes it, replaced.
struct Replacement {
  std::string secret, shown;
};

void replaceAll(std::string& text, const std::string& secret, const std::string& shown) {
  if (secret.size() < kShortestSecret) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + shown.size())) {
    text.replace(at, secret.size(), shown);
  }
}

// Each line as a log line holds a value from outside: no control
// character, no invalid UTF-8, no terminal escape.
std::string escaped(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out += text::Loggable(text.substr(0, end));
    out += '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::string ShortUserName(std::string_view name) {
  std::size_t chars = 0, pos = 0, len = 0;
  for (; pos < name.size(); pos += len, ++chars) text::DecodeRune(name, pos, len);
  if (chars <= 3) return "\u2026";
  pos = 0;
  for (int i = 0; i < 2; ++i, pos += len) text::DecodeRune(name, pos, len);
  return std::string(name.substr(0, pos)) + "\u2026";
}

std::string Build(const Known& known, process::Runner& runner, const Places& places) {
  const StoredSettings& p = known.properties;
  std::vector<Part> parts;
  parts.push_back({"versions", "quellorservice version " + known.serviceVersion + "\nrelease: " + known.release + "\n"});
  parts.push_back({"settings", settingsText(p)});
  parts.push_back({"status --json", known.state.empty() ? "(could not be read: no connection state)\n" : known.state});
  parts.push_back({"kept target (" + places.target + ")", fileText(places.target)});
  parts.push_back({"NetworkManager: the connection Quellor",
                   tools(runner, {{"nmcli", "connection", "show", "id", "Quellor"}})});
  parts.push_back({"NetworkManager: devices", tools(runner, {{"nmcli", "device", "status"}})});
  parts.push_back({"firewall: table inet quellor", tools(runner, {{"nft", "list", "table", "inet", "quellor"}})});
  parts.push_back({"routes", tools(runner, {{"ip", "-4", "route", "show", "table", "all"},
                                            {"ip", "-6", "route", "show", "table", "all"}})});
  parts.push_back({"routing rules", tools(runner, {{"ip", "-4", "rule", "show"}, {"ip", "-6", "rule", "show"}})});
  parts.push_back({"host", hostFacts(runner, places)});
  parts.push_back(
      {"the service's last " + std::to_string(kLogLines) + " log lines",
       known.underSystemd
           ? tools(runner, {{"journalctl", "--no-pager", "--quiet", "-o", "short-iso", "-n", std::to_string(kLogLines),
                             "-u", places.journalUnit}})
           : std::string("(could not be read: the service does not run under systemd, its log is its standard "
                         "error)\n")});

  // The secrets, longest first so that one inside another goes whole.
  std::vector<Replacement> secrets = {{p.Password, "(password)"}};
  for (const std::string& token : known.tokens) secrets.push_back({token, "(token)"});
  for (const std::string* name : {&p.Username, &p.UserSettings.UserEmail, &p.UserSettings.UserId}) {
    secrets.push_back({*name, ShortUserName(*name)});
  }
  std::sort(secrets.begin(), secrets.end(),
            [](const Replacement& a, const Replacement& b) { return a.secret.size() > b.secret.size(); });

  std::string report;
  for (Part& part : parts) {
    std::string text = std::move(part.text);
    for (const Replacement& r : secrets) replaceAll(text, r.secret, r.shown);
    text = escaped(text.ends_with('\n') ? std::string_view(text).substr(0, text.size() - 1) : std::string_view(text));
    // Escaping may write a secret's bytes in another form.
    for (const Replacement& r : secrets) replaceAll(text, text::Loggable(r.secret), r.shown);
    report += "== " + text::Loggable(part.heading) + " ==\n" + text + "\n";
  }
  if (report.size() > kReportLimit) {
    std::size_t end = report.rfind('\n', kReportLimit - kCut.size());
    report.resize(end == std::string::npos ? 0 : end + 1);
    report += kCut;
  }
  return report;
}

}  // namespace quellor::problemreport
