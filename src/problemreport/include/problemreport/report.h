// The problem report: one text a user can attach to a support request,
// gathered by the service (which runs as root) for a member of its group.
// Its parts each stand under a heading of their own ("== versions =="):
// the versions and the release, the settings (without the password, the
// user name shortened), the connection state, the kept target,
// NetworkManager's view of the connection Quellor and of the devices, the
// firewall table, the routes and routing rules, the service's last log
// lines (from the journal under systemd) and the facts a developer asks
// first (kernel, nft and NetworkManager versions, cgroup v2,
// systemd-resolved). A part that cannot be read says so in one line and
// why.
//
// Every tool runs through the runner (an argument list, a time limit);
// every value is escaped as a log line is, line by line; the password, the
// tokens and the full user name never appear (each occurrence is
// replaced); the whole text is bounded by kReportLimit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accountsettings/settings.h"
#include "process/runner.h"

namespace quellor::problemreport {

inline constexpr std::size_t kReportLimit = 1024 * 1024;
// The service's own log lines the report ends with.
inline constexpr int kLogLines = 500;
// The time each tool may take.
inline constexpr std::chrono::seconds kToolLimit{5};

// Where the report looks; tests point them elsewhere.
struct Places {
  std::string target = "/etc/quellor/target.json";
  std::string cgroupControllers = "/sys/fs/cgroup/cgroup.controllers";
  std::string resolvedStub = "/run/systemd/resolve/stub-resolv.conf";
  std::string resolvConf = "/etc/resolv.conf";
  std::string journalUnit = "quellorservice.service";
};

// The part of the service's stored record the report shows, the secrets
// among it included (so that they can be left out wherever they appear);
// the service copies it from its record.
struct StoredSettings {
  std::string IP;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string ServerHostname;
  std::string Protocol;
  accountsettings::Settings UserSettings;
  bool KillSwitch = false;
  bool KillSwitchLan = false;
  bool AutoConnect = false;
};

// What the service knows itself.
struct Known {
  std::string serviceVersion;
  std::string release;  // "Debian GNU/Linux - 12 (bookworm)"
  StoredSettings properties;
  std::string state;  // GET /connect's answer
  bool underSystemd = false;
  // Texts that must never appear besides the password: the local API's
  // token and any other the service holds.
  std::vector<std::string> tokens;
};

// The report's text.
std::string Build(const Known& known, process::Runner& runner, const Places& places = {});

// A user name as the report shows it: its first two characters and "…"
// ("…" alone for a name of three characters or fewer).
std::string ShortUserName(std::string_view name);

}  // namespace quellor::problemreport
