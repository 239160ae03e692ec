#include "killswitch/killswitch.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/file.h"

namespace quellor::killswitch {
namespace {

const std::string kTable = std::string(kTableFamily) + " " + kTableName;

struct Address {
  std::string family;  // nft's payload name: "ip" or "ip6"
  std::string text;    // the address as inet_ntop writes it
};

// Only a parsed and rewritten address reaches the ruleset, so nothing from
// the account settings can add words of its own to it.
Result<Address> parseAddress(const std::string& text) {
  unsigned char bytes[16];
  char canonical[INET6_ADDRSTRLEN];
  for (const auto& [af, family] : {std::pair{AF_INET, "ip"}, std::pair{AF_INET6, "ip6"}}) {
    if (::inet_pton(af, text.c_str(), bytes) == 1 && ::inet_ntop(af, bytes, canonical, sizeof canonical)) {
      return {{family, canonical}, {}};
    }
  }
  return {{}, Error::InvalidInput("the server address is no IP address")};
}

// An interface name (at most 15 bytes of letters, digits, "-", "_" and
// "."), optionally ending in "*".
bool plainDevicePattern(const std::string& pattern) {
  const std::size_t stem = pattern.size() - (!pattern.empty() && pattern.back() == '*' ? 1 : 0);
  if (stem == 0 || stem > 15) return false;
  for (std::size_t i = 0; i < stem; ++i) {
    const char c = pattern[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

// The words that differ between the two chains: the input chain looks at
// where a packet came from, the output chain at where it goes.
struct Direction {
  const char* chain;
  const char* hook;
  const char* device;    // iifname / oifname
  const char* peer;      // saddr / daddr: the other end's address
  const char* peerPort;  // sport / dport: the other end's port
  bool inbound;
};
constexpr Direction kDirections[] = {
    {"input", "input", "iifname", "saddr", "sport", true},
    {"output", "output", "oifname", "daddr", "dport", false},
};

std::string firstLine(const std::string& text) {
  const std::size_t end = text.find('\n');
  return text.substr(0, end);
}

Error describe(const std::string& command, const sysutils::RunResult& run) {
  std::string message = command + ": " + run.err.message();
  if (std::string detail = firstLine(run.stderrText); !detail.empty()) message += ": " + detail;
  return Error::ToolFailed(message);
}

}  // namespace

Result<std::string> Ruleset(const Passage& passage) {
  const Result<Address> server = parseAddress(passage.serverAddress);
  if (!server.err.ok()) return {{}, server.err};
  if (!plainDevicePattern(passage.devicePattern)) {
    return {{}, Error::InvalidInput("the tunnel device pattern is no interface name")};
  }
  if (passage.port < 1 || passage.port > 65535) return {{}, Error::InvalidInput("the server port is out of range")};
  const std::string transport = passage.transport == Transport::Tcp ? "tcp" : "udp";
  const std::string port = std::to_string(passage.port);

  std::string out =
      "# The kill switch of quellorservice, loaded with nft -f. The table is\n"
      "# created if missing and deleted first, so loading replaces it whole.\n"
      "table " + kTable + "\n"
      "delete table " + kTable + "\n"
      "table " + kTable + " {\n";
  for (const Direction& d : kDirections) {
    auto rule = [&out](const std::string& text) { out += "\t\t" + text + " accept\n"; };
    out += std::string("\tchain ") + d.chain + " {\n";
    out += std::string("\t\ttype filter hook ") + d.hook + " priority filter; policy drop;\n";
    rule(std::string(d.device) + " \"lo\"");
    rule(std::string(d.device) + " \"" + passage.devicePattern + "\"");
    const std::string serverMatch = server.value.family + " " + d.peer + " " + server.value.text;
    rule(serverMatch + " " + transport + " " + d.peerPort + " " + port);
    if (passage.gre) rule(serverMatch + " meta l4proto gre");
    // DHCP between a server port and a client port, source port first.
    auto dhcp = [&d](const char* serverPort, const char* clientPort) {
      return std::string("udp sport ") + (d.inbound ? serverPort : clientPort) + " udp dport " +
             (d.inbound ? clientPort : serverPort);
    };
    rule(dhcp("67", "68"));
    rule(std::string("ip6 ") + d.peer + " { fe80::/10, ff02::1:2 } " + dhcp("547", "546"));
    rule("icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
         "nd-redirect } ip6 hoplimit 255");
    out += "\t}\n";
  }
  out += "}\n";
  return {std::move(out), {}};
}

namespace {
constexpr std::chrono::milliseconds kNftLimit{std::chrono::seconds(5)};
}  // namespace

KillSwitch::KillSwitch(sysutils::Runner& runner, std::string rulesPath, file::FileCalls& files)
    : runner_(runner), files_(files), rulesPath_(std::move(rulesPath)), pendingPath_(rulesPath_ + ".new") {}

sysutils::RunResult KillSwitch::nft(std::vector<std::string> args) {
  args.insert(args.begin(), "nft");
  // nft answers at once; only a kernel stuck on the netlink socket keeps it.
  return runner_.Run(args, {"nft " + (args.size() > 1 ? args[1] : std::string()), kNftLimit});
}

Error KillSwitch::Engage(const Passage& passage) {
  Result<std::string> rules = Ruleset(passage);
  if (!rules.err.ok()) return rules.err;
  // Loaded from a file of its own and kept only once in force, so that a
  // ruleset nft refuses never replaces the one a later start would load.
  if (Error err = file::WriteAtomically(pendingPath_, rules.value, files_); !err.ok()) return err;
  const sysutils::RunResult loaded = nft({"-f", pendingPath_});
  if (!loaded.err.ok()) {
    files_.Unlink(pendingPath_.c_str());
    return describe("nft -f " + pendingPath_, loaded);
  }
  if (files_.Rename(pendingPath_.c_str(), rulesPath_.c_str()) != 0) {
    return ErrnoError("rename " + pendingPath_, errno);
  }
  return {};
}

Error KillSwitch::Lift() {
  const sysutils::RunResult deleted = nft({"delete", "table", kTableFamily, kTableName});
  // Deleting a table that is not there fails too; only a table still
  // loaded afterwards is a failure to lift.
  if (!deleted.err.ok() && InPlace()) return describe("nft delete table " + kTable, deleted);
  // The files go last: a lift cut short leaves them, and the next start
  // finishes it.
  for (const std::string* path : {&pendingPath_, &rulesPath_}) {
    if (files_.Unlink(path->c_str()) != 0 && errno != ENOENT) {
      return ErrnoError("remove " + *path, errno);
    }
  }
  return {};
}

Result<bool> KillSwitch::Restore() {
  struct stat st {};
  if (::stat(rulesPath_.c_str(), &st) != 0) {
    if (errno == ENOENT) return {false, {}};
    return {false, ErrnoError("stat " + rulesPath_, errno)};
  }
  const sysutils::RunResult loaded = nft({"-f", rulesPath_});
  if (!loaded.err.ok()) return {false, describe("nft -f " + rulesPath_, loaded)};
  return {true, {}};
}

bool KillSwitch::LeftBehind() const {
  struct stat st {};
  return ::lstat(rulesPath_.c_str(), &st) == 0 || ::lstat(pendingPath_.c_str(), &st) == 0;
}

bool KillSwitch::InPlace() { return nft({"list", "table", kTableFamily, kTableName}).err.ok(); }

}  // namespace quellor::killswitch
