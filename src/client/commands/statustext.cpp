#include "commands/statustext.h"

#include <cstdio>
#include <utility>

#include "localapi/killswitch.h"
#include "localapi/settingrows.h"

namespace quellor::commands {
namespace {

// "14:02:11" for a time of the same local day as `now`, else
// "2026-12-15 14:02:11".
std::string localTime(std::time_t t, std::time_t now) {
  std::tm at{}, today{};
  localtime_r(&t, &at);
  localtime_r(&now, &today);
  const bool sameDay = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
  char buf[32];
  std::strftime(buf, sizeof buf, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &at);
  return buf;
}

std::string withoutPrefix(const std::string& address) { return address.substr(0, address.find('/')); }

}  // namespace

std::string KillSwitchLine(bool on) { return std::string(localapi::ChoiceFor(localapi::kKillSwitch, on).shown); }

std::string DescribeConnection(const localapi::ConnectionJson& c, std::time_t now) {
  std::string line;
  if (c.State == localapi::kStateConnected) {
    line = "Connected to";
  } else if (c.State == localapi::kStateConnecting) {
    line = "Connecting to";
  } else if (c.State == localapi::kStateDisconnecting) {
    line = "Disconnecting from";
  } else if (c.State == localapi::kStateReconnecting) {
    line = "Reconnecting to";
  } else if (c.State == localapi::kStateWaitingForNetwork) {
    line = "Waiting for a network to reconnect to";
  } else if (c.State == localapi::kStateFailed) {
    line = "Failed to connect to";
  } else {
    return "Disconnected";
  }
  if (!c.Server.empty()) {
    line += " " + c.Server;
    if (!c.Hostname.empty()) line += " (" + c.Hostname + ")";
  } else if (!c.Hostname.empty()) {
    line += " " + c.Hostname;
  } else {
    line += " the VPN";
  }
  if (!c.Protocol.empty()) line += " over " + c.Protocol;
  if (const auto since = localapi::ParseTime(c.Since)) line += " since " + localTime(*since, now);
  if (c.Addresses && !c.Addresses->empty()) {
    line += c.Addresses->size() == 1 ? ", tunnel address " : ", tunnel addresses ";
    for (std::size_t i = 0; i < c.Addresses->size(); ++i) {
      line += (i > 0 ? ", " : "") + withoutPrefix((*c.Addresses)[i]);
    }
  }
  return line;
}

std::string DescribeAttempts(const localapi::ConnectionJson& c, std::time_t now) {
  if (c.State == localapi::kStateFailed) {
    std::string line = "Failed: " + (c.Failure.empty() ? std::string("no retry can mend it") : c.Failure);
    return line + (c.Blocking ? "; \"quellor disconnect\" lifts the block" : "; \"quellor disconnect\" stops trying");
  }
  std::string line;
  if (c.Attempt > 0 && c.State != localapi::kStateConnected) line = "Attempt " + std::to_string(c.Attempt);
  if (!c.Failure.empty()) line += (line.empty() ? "Last failure: " : ", last failure: ") + c.Failure;
  if (const auto retry = localapi::ParseTime(c.Retry)) {
    line += (line.empty() ? "Next attempt at " : ", next attempt at ") + localTime(*retry, now);
  }
  return line;
}

std::string DescribeHealth(const localapi::ConnectionJson& c) {
  if (c.State != localapi::kStateConnected || c.Health.LastHeard < 0) return {};
  std::string line = "Last heard from the server " + std::to_string(c.Health.LastHeard) + " s ago";
  if (c.Health.RoundTrip >= 0) line += " (" + std::to_string(c.Health.RoundTrip) + " ms)";
  return line;
}

std::string DescribeRetry(const localapi::ConnectionJson& c, std::time_t now) {
  if (c.Target.State != localapi::kStateConnected || c.State == localapi::kStateConnected) return {};
  if (c.State == localapi::kStateFailed) {
    return "The service stopped trying: no retry can mend this; \"quellor disconnect\" lifts the block.";
  }
  const auto retry = localapi::ParseTime(c.Retry);
  if (!retry) return {};
  return "The service keeps trying (attempt " + std::to_string(c.Attempt + 1) + " at " + localTime(*retry, now) +
         "); \"quellor disconnect\" stops it.";
}

std::string DescribeKillSwitch(const localapi::ConnectionJson& state) {
  std::string line = KillSwitchLine(state.KillSwitch);
  // With the switch off, what blocks under lockdown is lockdown's, which
  // has its own line.
  if (!state.KillSwitch && state.Lockdown) return line;
  if (state.Blocking) {
    line += ", blocking traffic outside the VPN";
    // The table is the service's own: a flush leaves it, no other process
    // can change it.
    if (state.Firewall.Owned) line += " (held by the kernel)";
  } else if (state.KillSwitch) {
    line += state.Wanted ? ", not blocking (its rules are not in force)" : ", not blocking (no connection wanted)";
  }
  // Said whatever the switch: the leak guard follows it too.
  if (state.Lan == localapi::kLanAllow) line += ", LAN access allowed";
  return line;
}

std::string DescribeNext(const localapi::ConnectionJson& state) {
  if (state.Next.Server.empty()) return {};
  return "Next connect: " + state.Next.Server + " over " + state.Next.Protocol;
}

std::string DescribeAutoConnect(const localapi::ConnectionJson& state) {
  return state.Autoconnect ? std::string(localapi::ChoiceFor(localapi::kAutoConnect, true).shown) : "";
}

std::string DescribePause(const localapi::ConnectionJson& state, std::time_t now) {
  const std::optional<std::time_t> until = localapi::ParseTime(state.Paused.Until);
  if (!until) return {};
  std::string at = localTime(*until, now);
  // "14:05" within the day; the seconds say nothing here.
  at.erase(at.size() - 3);
  return "Paused until " + at + "; resumes by itself (\"quellor resume\" resumes now)";
}

std::string LockdownLine(bool on) { return std::string(localapi::ChoiceFor(localapi::kLockdown, on).shown); }

std::string DescribeLockdown(const localapi::ConnectionJson& state) {
  if (!state.Lockdown) return {};
  if (state.State == localapi::kStateConnected) return LockdownLine(true);
  if (!state.Blocking) return "Lockdown: on, not blocking (its rules are not in force)";
  return "Lockdown: blocking everything outside the VPN (not connected)";
}

std::string DescribeDns(const localapi::ConnectionJson& state) {
  if (state.State != localapi::kStateConnected) return {};
  // Whatever the tunnel's servers are, the host's resolver is not told of them.
  if (state.Resolver == localapi::kResolverOutside) {
    return "DNS: managed outside NetworkManager; queries may not use the VPN's name servers";
  }
  if (!state.ChosenDns.empty()) {
    std::string line = "DNS: ";
    for (const std::string& server : state.ChosenDns) line += (&server == &state.ChosenDns.front() ? "" : ", ") + server;
    return line + " (yours)";
  }
  if (!state.Dns || !state.Dns->empty()) return {};
  return "DNS: the VPN gave no name server; names will not resolve";
}

std::vector<std::string> DescribeStatus(const localapi::ConnectionJson& state, std::time_t now) {
  std::vector<std::string> lines{DescribeConnection(state, now)};
  for (std::string line : {DescribeHealth(state), DescribeAttempts(state, now), DescribePause(state, now),
                           DescribeNext(state), DescribeKillSwitch(state), DescribeLockdown(state), DescribeDns(state),
                           DescribeAutoConnect(state)}) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> DescribeChange(const localapi::ConnectionJson& state, std::time_t at) {
  std::vector<std::string> lines = DescribeStatus(state, at);
  const std::string when = localTime(at, at) + " ";
  const std::string indent(when.size(), ' ');
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = (i == 0 ? when : indent) + lines[i];
  return lines;
}

}  // namespace quellor::commands
