#include "hostnet/dhcp.h"

#include <chrono>

#include "common/text.h"

namespace quellor::hostnet {
namespace {
constexpr std::string_view kServerOption = "dhcp_server_identifier = ";
constexpr std::chrono::seconds kNmcliLimit{10};
}  // namespace

std::vector<Prefix> ParseDhcpServers(std::string_view nmcliOutput) {
  std::vector<Prefix> servers;
  text::AnyLine(nmcliOutput, [&](std::string_view line) {
    const std::size_t at = line.find(kServerOption);
    if (line.starts_with("DHCP4.OPTION") && at != std::string_view::npos) {
      const Result<Prefix> address = Prefix::Parse(text::TrimSpace(line.substr(at + kServerOption.size())));
      // Text that fails to parse, IPv6 and networks shorter than /32 are skipped without an error.
      if (address.err.ok() && address.value.family == Family::V4 && address.value.IsAddress()) {
        servers.push_back(address.value);
      }
    }
    // AnyLine stops at true, so false makes it visit every line.
    return false;
  });
  // Two links served by the same server name it twice; merging leaves it once.
  return Merged(std::move(servers));
}

Result<std::vector<Prefix>> DhcpServers(process::Runner& runner) {
  const process::RunResult run =
      runner.Run({"nmcli", "-t", "-f", "DHCP4", "device", "show"}, {"nmcli device show", kNmcliLimit});
  if (!run.err.ok()) return {{}, run.err};
  return {ParseDhcpServers(run.stdoutText), {}};
}

}  // namespace quellor::hostnet
