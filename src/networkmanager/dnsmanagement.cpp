#include "networkmanager/dnsmanagement.h"

#include <array>
#include <chrono>
#include <vector>

#include "common/text.h"

namespace quellor::networkmanager {
namespace {

// The files NetworkManager writes under /run: with rc-manager=unmanaged a
// resolv.conf linked to one of them is still NetworkManager's.
bool isNetworkManagersFile(std::string_view link) {
  for (std::string_view own : {"/run/NetworkManager/resolv.conf", "/run/NetworkManager/no-stub-resolv.conf",
                               "/var/run/NetworkManager/resolv.conf", "/var/run/NetworkManager/no-stub-resolv.conf"}) {
    if (link == own || link == own.substr(1) || link == std::string("..").append(own)) return true;
  }
  return false;
}

// The strings busctl prints for string properties, one a line:
// `s "default"`. Property values of these two are plain words; anything
// else is taken as not said.
std::vector<std::string> stringValues(std::string_view out) {
  std::vector<std::string> values;
  text::AnyLine(out, [&](std::string_view line) {
    if (line.size() < 4 || !line.starts_with("s \"") || !line.ends_with('"')) {
      values.emplace_back();
      return false;
    }
    std::string_view word = line.substr(3, line.size() - 4);
    for (char c : word) {
      if (!((c >= 'a' && c <= 'z') || c == '-')) {
        word = {};
        break;
      }
    }
    values.emplace_back(word);
    return false;
  });
  return values;
}

}  // namespace

DnsManagement ClassifyDnsManagement(std::string_view mode, std::string_view rcManager,
                                    std::string_view resolvConfLink) {
  if (mode == "systemd-resolved") return DnsManagement::kResolved;
  if (mode == "none") return DnsManagement::kOutside;
  if (mode != "default" && mode != "dnsmasq") return DnsManagement::kUnknown;
  if (rcManager == "file" || rcManager == "resolvconf" || rcManager == "netconfig") return DnsManagement::kResolvConf;
  // symlink: NetworkManager writes the file only where it is none, or
  // links to its own; unmanaged: it never writes it.
  if (rcManager == "symlink") {
    return resolvConfLink.empty() || isNetworkManagersFile(resolvConfLink) ? DnsManagement::kResolvConf
                                                                             : DnsManagement::kOutside;
  }
  if (rcManager == "unmanaged") {
    return isNetworkManagersFile(resolvConfLink) ? DnsManagement::kResolvConf : DnsManagement::kOutside;
  }
  return DnsManagement::kUnknown;
}

DnsManagement AskDnsManagement(process::Runner& runner, file::FileCalls& files, const std::string& resolvConf) {
  const process::RunResult run = runner.Run(
      {"busctl", "--system", "--timeout=5", "get-property", "org.freedesktop.NetworkManager",
       "/org/freedesktop/NetworkManager/DnsManager", "org.freedesktop.NetworkManager.DnsManager", "Mode", "RcManager"},
      {"busctl get-property DnsManager", std::chrono::seconds(10)});
  if (!run.err.ok()) return DnsManagement::kUnknown;
  const std::vector<std::string> values = stringValues(run.stdoutText);
  if (values.size() != 2) return DnsManagement::kUnknown;
  std::array<char, 4096> link{};
  const ssize_t length = files.ReadLink(resolvConf.c_str(), link.data(), link.size());
  const std::string_view target = length > 0 && static_cast<std::size_t>(length) < link.size()
                                      ? std::string_view(link.data(), static_cast<std::size_t>(length))
                                      : std::string_view();
  return ClassifyDnsManagement(values[0], values[1], target);
}

}  // namespace quellor::networkmanager
