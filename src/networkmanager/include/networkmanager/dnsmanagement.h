// Who hands the host's name look-ups their servers, as NetworkManager tells
// it: systemd-resolved fed by NetworkManager per link, a resolv.conf that
// NetworkManager writes, or something NetworkManager does not feed at all,
// in which case the tunnel's name servers may never be asked.
#pragma once

#include <string>
#include <string_view>

#include "common/file.h"
#include "process/runner.h"

namespace quellor::networkmanager {

enum class DnsManagement {
  kUnknown,     // NetworkManager could not be asked, or said something new
  kResolved,    // NetworkManager gives each link's servers and domains to systemd-resolved
  kResolvConf,  // NetworkManager writes the resolv.conf the host reads
  kOutside,     // dns=none, or a resolv.conf NetworkManager does not write
};

// NetworkManager's DnsManager properties Mode ("default", "dnsmasq",
// "systemd-resolved", "none") and RcManager ("symlink", "file",
// "resolvconf", "netconfig", "unmanaged"), with where the host's
// resolv.conf links to (empty: it is no symbolic link).
DnsManagement ClassifyDnsManagement(std::string_view mode, std::string_view rcManager, std::string_view resolvConfLink);

// Asks NetworkManager for both properties over the system bus (busctl
// through `runner`, within 5 s) and reads the link at `resolvConf`.
DnsManagement AskDnsManagement(process::Runner& runner, file::FileCalls& files,
                               const std::string& resolvConf = "/etc/resolv.conf");

}  // namespace quellor::networkmanager
