// The firewall table written over the service's own netlink socket against
// the nft program, side by side in one run, inside a network namespace of
// the bench's own: the time to put a whole kill-switch ruleset in force,
// and the time of the check that what is loaded is what was put (the
// status's "blocking"). Prints the medians, the ratio of the two ways, and
// each netlink figure's share of its target (apply 2 ms, check 1 ms).
//
// Needs root (for the namespace) and nft. Run: build/bin/firewall_bench
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "killswitch/netlink_firewall.h"
#include "killswitch/nft_firewall.h"
#include "killswitch/ruleset.h"
#include "process/runner.h"

namespace {

using namespace quellor;
using namespace quellor::killswitch;
using Clock = std::chrono::steady_clock;

double medianMs(int rounds, const std::function<void()>& step) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    step();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

Table ruleset(int variant) {
  std::vector<hostnet::Prefix> lan = {hostnet::Prefix::Parse("203.0.113.0/24").value,
                                      hostnet::Prefix::Parse("2001:db8:1::/64").value};
  const Result<Table> t = Ruleset({.block = true, .lan = LanAccess::Allow},
                                  {"198.51.100." + std::to_string(4 + variant % 2), Transport::Udp, 1194, false,
                                   "quellor*"},
                                  {.lan = lan, .dhcpServers = {hostnet::Prefix::Parse("203.0.113.1").value},
                                   .tunnelUsers = {0, 104}});
  return t.value;
}

}  // namespace

int main() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("firewall_bench: a network namespace of its own (needs root)");
    return 1;
  }
  char tmpl[] = "/tmp/quellor-fwbench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  process::ProcessRunner runner;
  Result<std::unique_ptr<NetlinkFirewall>> netlink = NetlinkFirewall::Open({.rulesPath = dir + "/a.nft"}, runner);
  if (!netlink.err.ok()) {
    std::fprintf(stderr, "firewall_bench: %s\n", netlink.err.message().c_str());
    return 1;
  }
  NftFirewall nft(runner, dir + "/b.nft");
  const int rounds = 31;
  int n = 0;
  // Each apply changes the table (the server address alternates), as a
  // switch of servers does.
  const double nlApply = medianMs(rounds, [&] { netlink.value->Apply(ruleset(n++), Firewall::AtBoot::Load); });
  const double nlCheck = medianMs(rounds, [&] { netlink.value->Matches(); });
  netlink.value->Remove();
  const double nftApply = medianMs(rounds, [&] { nft.Apply(ruleset(n++), Firewall::AtBoot::Load); });
  const double nftCheck = medianMs(rounds, [&] { nft.Matches(); });
  nft.Remove();
  std::filesystem::remove_all(dir);

  std::printf("%-34s %10s %10s %12s %14s\n", "median of 31", "netlink", "nft -f", "netlink/nft", "of target");
  std::printf("%-34s %8.3f ms %7.3f ms %11.3fx %13.2fx\n", "apply a kill-switch ruleset", nlApply, nftApply,
              nlApply / nftApply, nlApply / 2.0);
  std::printf("%-34s %8.3f ms %7.3f ms %11.3fx %13.2fx\n", "check what is loaded (blocking)", nlCheck, nftCheck,
              nlCheck / nftCheck, nlCheck / 1.0);
  return 0;
}
