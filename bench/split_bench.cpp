// Excluded traffic against the same traffic with no VPN running, side by
// side in one run: TCP throughput and the round trip of one byte each way,
// from a process in the excluded programs' cgroup to a peer behind a veth
// link, in network namespaces of the bench's own.
//
// With the VPN "running" the client namespace has a tunnel link that the
// routes 0/1 and 128/1 send everything to (a veth whose far end drops it),
// the kill switch's table with the exclusions loaded over netlink, and the
// routing rule and table of the way around: only excluded traffic reaches
// the peer, marked, routed by the table, masqueraded, its answers admitted
// by their connection's mark. With no VPN the same sockets take the main
// table's default route and no table is loaded. The rounds alternate which
// of the two goes first. Prints the medians of the rounds and the ratios
// (goal: excluded at least 0.95x of no VPN, for throughput and for round
// trips per second).
//
// Needs root (namespaces, a cgroup), ip, nsenter and the cgroup v2
// hierarchy. Run: build/bin/split_bench [--rounds 7] [--seconds 1] [--trips 5000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "killswitch/netlink_firewall.h"
#include "killswitch/ruleset.h"
#include "process/runner.h"
#include "split/cgroups.h"
#include "split/routing.h"

namespace {

using namespace quellor;
using Clock = std::chrono::steady_clock;

constexpr const char* kPeerAddress = "198.18.0.9";  // on the peer's loopback, reached by the default route
constexpr std::uint16_t kSinkPort = 5001;
constexpr std::uint16_t kEchoPort = 5002;
constexpr std::size_t kChunk = 128 * 1024;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "split_bench: %s\n", what.c_str());
  std::exit(1);
}

// The peer: a sink that reads a connection to its end and answers with the
// byte count, and an echo of single bytes, one connection at a time each.
int listenOn(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 8) != 0) _exit(2);
  return fd;
}

[[noreturn]] void serveSink(int listener) {
  std::vector<char> buffer(kChunk);
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(c, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(n);
    (void)!::write(c, &total, sizeof total);
    ::close(c);
  }
}

[[noreturn]] void serveEcho(int listener) {
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    const int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char byte;
    while (::read(c, &byte, 1) == 1 && ::write(c, &byte, 1) == 1) {}
    ::close(c);
  }
}

// A child in a network namespace of its own, serving on both ports.
pid_t startPeer() {
  int ready[2];
  if (::pipe(ready) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ready[0]);
    if (::unshare(CLONE_NEWNET) != 0) _exit(2);
    const int sink = listenOn(kSinkPort), echo = listenOn(kEchoPort);
    if (::write(ready[1], "r", 1) != 1) _exit(2);
    ::close(ready[1]);
    if (::fork() == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      serveEcho(echo);
    }
    serveSink(sink);
  }
  ::close(ready[1]);
  char byte;
  if (::read(ready[0], &byte, 1) != 1) die("the peer did not start");
  ::close(ready[0]);
  return pid;
}

class Bench {
 public:
  explicit Bench(pid_t peer) : peer_("/proc/" + std::to_string(peer) + "/ns/net") {}

  void ip(std::vector<std::string> args, bool inPeer = false) {
    args.insert(args.begin(), "ip");
    if (inPeer) args.insert(args.begin(), {"nsenter", "--net=" + peer_, "--"});
    const process::RunResult run = runner_.Run(args, {"ip", std::chrono::seconds(10)});
    if (!run.err.ok()) die(run.err.message() + ": " + run.stderrText);
  }
  process::Runner& runner() { return runner_; }

 private:
  std::string peer_;
  process::ProcessRunner runner_;
};

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Not answered within this, the connection took the tunnel's way.
  const timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, kPeerAddress, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    die(std::string("connect to the peer: ") + std::strerror(errno));
  }
  return fd;
}

// Bytes per second over one connection written to for `seconds`.
double throughput(double seconds) {
  const int fd = connectTo(kSinkPort);
  std::vector<char> chunk(kChunk, 'x');
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    if (::write(fd, chunk.data(), chunk.size()) < 0) die(std::string("write: ") + std::strerror(errno));
  }
  ::shutdown(fd, SHUT_WR);
  std::uint64_t total = 0;
  if (::read(fd, &total, sizeof total) != static_cast<ssize_t>(sizeof total)) die("the sink gave no count");
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(total) / elapsed;
}

// The median round trip of one byte, in microseconds.
double roundTrip(int trips) {
  const int fd = connectTo(kEchoPort);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(trips));
  char byte = 'x';
  for (int i = 0; i < trips; ++i) {
    const auto start = Clock::now();
    if (::write(fd, &byte, 1) != 1 || ::read(fd, &byte, 1) != 1) die("the echo stopped");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Args {
  int rounds = 7;
  double seconds = 1.0;
  int trips = 5000;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) die("usage: split_bench [--rounds N] [--seconds S] [--trips N]");
    const char* value = argv[++i];
    if (flag == "--rounds") {
      a.rounds = std::atoi(value);
    } else if (flag == "--seconds") {
      a.seconds = std::atof(value);
    } else if (flag == "--trips") {
      a.trips = std::atoi(value);
    } else {
      die("unknown option " + flag);
    }
  }
  if (a.rounds < 1 || a.rounds > 1000 || a.seconds < 0.05 || a.seconds > 60 || a.trips < 10 || a.trips > 10000000) {
    die("an option is out of range");
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  if (::unshare(CLONE_NEWNET) != 0) die("a network namespace of its own (needs root)");
  const pid_t peer = startPeer();
  Bench b(peer);
  b.ip({"link", "set", "lo", "up"});
  b.ip({"link", "set", "lo", "up"}, true);
  b.ip({"link", "add", "phys0", "type", "veth", "peer", "name", "phys1", "netns", std::to_string(peer)});
  b.ip({"addr", "add", "192.0.2.5/24", "dev", "phys0"});
  b.ip({"link", "set", "phys0", "up"});
  b.ip({"route", "add", "default", "via", "192.0.2.1"});
  b.ip({"addr", "add", "192.0.2.1/24", "dev", "phys1"}, true);
  b.ip({"addr", "add", std::string(kPeerAddress) + "/32", "dev", "lo"}, true);
  b.ip({"link", "set", "phys1", "up"}, true);
  b.ip({"link", "add", "quellor0", "type", "veth", "peer", "name", "quellor1"});
  b.ip({"addr", "add", "10.8.0.2/24", "dev", "quellor0"});
  b.ip({"link", "set", "quellor0", "up"});
  b.ip({"link", "set", "quellor1", "up"});

  const std::optional<split::Cgroup2Mount> mount = split::ReachableCgroup2();
  if (!mount) die("no cgroup v2 hierarchy");
  split::OwnPlacement placement(*mount, "quellor-split-bench-" + std::to_string(::getpid()));
  const Result<killswitch::CgroupRef> cgroup = placement.Prepare();
  if (!cgroup.err.ok()) die(cgroup.err.message());
  const Result<std::string> home = split::CgroupOf(::getpid());
  if (!home.err.ok()) die(home.err.message());
  if (Error err = placement.Place(::getpid()); !err.ok()) die(err.message());

  char tmpl[] = "/tmp/quellor-splitbench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Result<std::unique_ptr<killswitch::NetlinkFirewall>> fw =
      killswitch::NetlinkFirewall::Open({.rulesPath = dir + "/rules.nft"}, b.runner());
  if (!fw.err.ok()) die(fw.err.message());
  Result<split::Routing> routing = split::Routing::Open();
  if (!routing.err.ok()) die(routing.err.message());
  const killswitch::Passage passage{"198.51.100.4", killswitch::Transport::Udp, 1194, false, "quellor*"};
  const Result<killswitch::Table> rules = killswitch::WithExclusions(
      killswitch::Ruleset({.block = true}, passage, {.tunnelUsers = {0}}).value,
      {.cgroup = cgroup.value, .tunnelUp = true});
  if (!rules.err.ok()) die(rules.err.message());

  auto vpn = [&](bool on) {
    if (on) {
      b.ip({"route", "add", "0.0.0.0/1", "dev", "quellor0"});
      b.ip({"route", "add", "128.0.0.0/1", "dev", "quellor0"});
      if (Error err = fw.value->Apply(rules.value, killswitch::Firewall::AtBoot::Skip); !err.ok()) die(err.message());
      if (Error err = routing.value.Install(killswitch::kSplitMark,
                                            [](const std::string& d) { return d.rfind("quellor", 0) == 0; });
          !err.ok()) {
        die(err.message());
      }
    } else {
      if (Error err = routing.value.Remove(killswitch::kSplitMark); !err.ok()) die(err.message());
      if (Error err = fw.value->Remove(); !err.ok()) die(err.message());
      b.ip({"route", "del", "0.0.0.0/1", "dev", "quellor0"});
      b.ip({"route", "del", "128.0.0.0/1", "dev", "quellor0"});
    }
  };

  // [0]: no VPN, [1]: excluded with the VPN running.
  std::vector<double> rate[2], trip[2];
  throughput(args.seconds / 4);  // warms the path and the peer up
  for (int round = 0; round < args.rounds; ++round) {
    for (int step = 0; step < 2; ++step) {
      const int which = (round + step) % 2;
      if (which == 1) vpn(true);
      rate[which].push_back(throughput(args.seconds));
      trip[which].push_back(roundTrip(args.trips));
      if (which == 1) vpn(false);
    }
  }

  if (Error err = placement.Return(::getpid(), home.value); !err.ok()) die(err.message());
  if (Error err = placement.Remove(); !err.ok()) die(err.message());
  std::filesystem::remove_all(dir);
  ::kill(peer, SIGKILL);
  ::waitpid(peer, nullptr, 0);

  const double plainRate = median(rate[0]) * 8 / 1e9, excludedRate = median(rate[1]) * 8 / 1e9;
  const double plainTrip = median(trip[0]), excludedTrip = median(trip[1]);
  const double rateRatio = excludedRate / plainRate, tripRatio = plainTrip / excludedTrip;
  auto verdict = [](double r) { return r >= 0.95 ? "meets" : "misses"; };
  std::printf("median of %d rounds%16s %12s %16s\n", args.rounds, "no VPN", "excluded", "excluded/no VPN");
  std::printf("%-28s %8.2f Gbit/s %6.2f Gbit/s %15.3fx  (goal >= 0.95x, %s)\n", "TCP throughput", plainRate,
              excludedRate, rateRatio, verdict(rateRatio));
  std::printf("%-28s %9.1f us %9.1f us %15.3fx  (round trips per second; goal >= 0.95x, %s)\n",
              "TCP round trip of one byte", plainTrip, excludedTrip, tripRatio, verdict(tripRatio));
  return 0;
}
