// The SSH session finder over a process tree written into a scratch
// folder in /proc's shape and a list of sockets as sock_diag gives them:
// the caller's socket leads to its program, up to the daemon's root-owned
// session process, and to that process's one established connection;
// anything a user can make for itself leads nowhere.
#include "peeraccess/sshsession.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "support/temp_dir.h"

namespace quellor::peeraccess {
namespace {

Address At(const char* ip, std::uint16_t port) {
  Address a;
  a.family = AF_INET;
  ::inet_pton(AF_INET, ip, a.ip.data());
  a.port = port;
  return a;
}

struct FakeProcess {
  int pid;
  int parent;
  std::string command;  // as PID/stat writes it between its parentheses
  long uid;             // real
  std::string exe;
  std::vector<std::uint64_t> sockets;  // inodes of its descriptors 3, 4, ...
};

// A tree of one machine: the daemon (700) with a session (800, root; 801,
// the user's side), a shell and sudo in it, and a desktop terminal (900)
// outside it. The caller's own socket is inode 2000, the login's 1001.
std::vector<FakeProcess> Machine() {
  return {
      {1, 0, "systemd", 0, "/usr/lib/systemd/systemd", {}},
      {700, 1, "sshd", 0, "/usr/sbin/sshd", {500}},
      {800, 700, "sshd", 0, "/usr/sbin/sshd", {1001, 1002}},
      {801, 800, "sshd", 1000, "/usr/sbin/sshd", {1001, 1002}},
      {802, 801, "bash", 1000, "/usr/bin/bash", {}},
      {900, 1, "gnome-terminal-", 1000, "/usr/bin/gnome-terminal", {}},
      {901, 900, "bash", 1000, "/usr/bin/bash", {}},
  };
}

const std::vector<DiagSocket> kEstablished = {
    {At("192.168.1.5", 22), At("192.168.1.20", 50122), TCP_ESTABLISHED, 0, 1001},
    {At("127.0.0.1", 40000), At("127.0.0.1", 3747), TCP_ESTABLISHED, 1000, 2000},
    {At("192.168.1.5", 22), At("192.168.1.30", 50400), TCP_ESTABLISHED, 0, 3001},
    {At("192.168.1.5", 41000), At("192.168.1.40", 443), TCP_ESTABLISHED, 1000, 4001},
};

const DiagSocket kCaller{At("127.0.0.1", 40000), At("127.0.0.1", 3747), TCP_ESTABLISHED, 1000, 2000};

void Write(const std::vector<FakeProcess>& processes, const std::string& root) {
  for (const FakeProcess& p : processes) {
    const std::string dir = root + "/" + std::to_string(p.pid);
    std::filesystem::create_directories(dir + "/fd");
    std::ofstream(dir + "/stat") << p.pid << " (" << p.command << ") S " << p.parent << " " << p.pid
                                 << " 0 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0\n";
    std::ofstream(dir + "/status") << "Name:\t" << p.command << "\nUmask:\t0022\nState:\tS (sleeping)\nPid:\t"
                                   << p.pid << "\nPPid:\t" << p.parent << "\nUid:\t" << p.uid << "\t" << p.uid
                                   << "\t" << p.uid << "\t" << p.uid << "\n";
    std::filesystem::create_symlink(p.exe, dir + "/exe");
    std::filesystem::create_symlink("/dev/null", dir + "/fd/0");
    int fd = 3;
    for (std::uint64_t inode : p.sockets) {
      std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]", dir + "/fd/" + std::to_string(fd++));
    }
  }
}

TEST(SshSessionTest, LeadsFromTheCallersSocketToItsLoginAndNowhereElse) {
  struct Case {
    const char* name;
    std::vector<FakeProcess> extra;  // added to Machine(); a pid already there is replaced
    std::optional<Address> peer;     // the login found; none: NotFound
    DiagSocket caller = kCaller;
  };
  const Case cases[] = {
      {"quellor in the login's shell", {{803, 802, "quellor", 1000, "/usr/bin/quellor", {2000}}}, At("192.168.1.20", 50122)},
      {"through sudo, as root",
       {{803, 802, "sudo", 1000, "/usr/bin/sudo", {}}, {804, 803, "quellor", 0, "/usr/bin/quellor", {2000}}},
       At("192.168.1.20", 50122)},
      {"the daemon's session program, replaced on disk by an upgrade",
       {{800, 700, "sshd-session", 0, "/usr/lib/openssh/sshd-session (deleted)", {1001, 1002}},
        {803, 802, "quellor", 1000, "/usr/bin/quellor", {2000}}},
       At("192.168.1.20", 50122)},
      {"a desktop terminal: no login", {{903, 901, "quellor", 1000, "/usr/bin/quellor", {2000}}}, std::nullopt},
      {"a program of the user's own named sshd, holding a connection to the LAN",
       {{902, 901, "sshd", 1000, "/home/u/bin/sshd", {4001}}, {903, 902, "quellor", 1000, "/usr/bin/quellor", {2000}}},
       std::nullopt},
      {"a root program that is no SSH daemon, holding a connection",
       {{902, 901, "sshd", 0, "/usr/local/bin/relay", {4001}}, {903, 902, "quellor", 0, "/usr/bin/quellor", {2000}}},
       std::nullopt},
      {"a command name that writes a parent of its own into stat",
       {{903, 901, "x) S 802 (", 1000, "/usr/bin/quellor", {2000}}},
       std::nullopt},
      {"a session process holding two connections",
       {{800, 700, "sshd", 0, "/usr/sbin/sshd", {1001, 3001}}, {803, 802, "quellor", 1000, "/usr/bin/quellor", {2000}}},
       std::nullopt},
      {"a session whose connection is no longer established",
       {{800, 700, "sshd", 0, "/usr/sbin/sshd", {1999}}, {803, 802, "quellor", 1000, "/usr/bin/quellor", {2000}}},
       std::nullopt},
      {"a caller's socket no program holds",
       {{803, 802, "quellor", 1000, "/usr/bin/quellor", {2000}}},
       std::nullopt,
       {At("127.0.0.1", 40000), At("127.0.0.1", 3747), TCP_ESTABLISHED, 1000, 0}},
      {"a caller's socket held by none of these processes", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FakeProcess> processes;
    for (const FakeProcess& p : Machine()) {
      if (std::none_of(c.extra.begin(), c.extra.end(), [&](const FakeProcess& e) { return e.pid == p.pid; })) {
        processes.push_back(p);
      }
    }
    processes.insert(processes.end(), c.extra.begin(), c.extra.end());
    testsupport::TempDir proc("quellor-sshsession");
    Write(processes, proc.path());
    const Result<SshSession> found = FindSshSession(proc.path(), c.caller, kEstablished);
    if (!c.peer) {
      EXPECT_TRUE(found.err.IsNotFound()) << found.err.message();
      continue;
    }
    ASSERT_TRUE(found.err.ok()) << found.err.message();
    EXPECT_EQ(found.value.peer.ToString(), c.peer->ToString());
    EXPECT_EQ(found.value.local.ToString(), "192.168.1.5:22");
  }
}

// The listing the session is looked up in, against this host's kernel: a
// connection made here is in it, by both its ends.
TEST(SshSessionTest, TheKernelsListingHoldsAnEstablishedConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  sockaddr_in own{};
  length = sizeof own;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length), 0);

  const Result<std::vector<DiagSocket>> listed = ListTcpSockets(1u << TCP_ESTABLISHED);
  ASSERT_TRUE(listed.err.ok()) << listed.err.message();
  const Address mine = AddressOf(reinterpret_cast<sockaddr*>(&own), sizeof own);
  const Address theirs = AddressOf(reinterpret_cast<sockaddr*>(&at), sizeof at);
  const bool seen = std::any_of(listed.value.begin(), listed.value.end(), [&](const DiagSocket& s) {
    return SameEnd(s.source, mine) && SameEnd(s.destination, theirs) && s.inode != 0 && s.state == TCP_ESTABLISHED;
  });
  EXPECT_TRUE(seen);
  for (const DiagSocket& s : listed.value) EXPECT_EQ(s.state, static_cast<unsigned>(TCP_ESTABLISHED));
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace quellor::peeraccess
