// The relay's side effects beyond tool runs: the firewall table that guards
// its port, its listening socket and the end of its process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "killswitch/ruleset.h"
#include "networkmanager/networkmanager.h"
#include "process/recordedprocess.h"

namespace quellor::networkmanager {

// The output hook sees the connecting socket of every locally made
// connection, so its owner decides: root's OpenVPN opens the first, the
// user it then switches to opens those of a reconnect. A base chain of its
// own takes effect beside any other table, also the kill switch's.
// Declaring the table before deleting it lets one transaction work whether
// or not it exists.
std::string RelayGuardRuleset(std::int64_t port, const std::vector<std::uint32_t>& tunnelUsers) {
  const std::string table = kRelayTable;
  std::string users;
  for (std::uint32_t uid : tunnelUsers) users += (users.empty() ? "" : ", ") + std::to_string(uid);
  return "table " + table + " {}\n" +
         "delete table " + table + "\n" +
         "table " + table + " {\n"
         "  chain output {\n"
         "    type filter hook output priority filter; policy accept;\n"
         "    ip daddr 127.0.0.1 tcp dport " + std::to_string(port) + " meta skuid != { " + users +
         " } reject with tcp reset\n"
         "  }\n"
         "}\n";
}

namespace {

// How long the relay gets to end on SIGTERM, and then on SIGKILL.
constexpr std::chrono::seconds kRelayEndPatience{1};

// A TCP socket bound to 127.0.0.1:`port`, or -1 with errno set.
int boundRelaySocket(std::int64_t port, bool reuseAddress) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (reuseAddress) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

SystemRelayHost::SystemRelayHost(const Paths& paths, std::int64_t port)
    : runDir_(paths.relayRunDir), executable_(paths.relayExecutable) {
  MutexLock lock(mu_);
  socket_ = boundRelaySocket(port, false);
}

SystemRelayHost::~SystemRelayHost() {
  MutexLock lock(mu_);
  if (socket_ >= 0) ::close(socket_);
}

Result<int> SystemRelayHost::ListeningSocket(std::int64_t port) {
  MutexLock lock(mu_);
  if (socket_ < 0) {
    socket_ = boundRelaySocket(port, false);
    // Connections of an ended relay may linger on the port; a socket that
    // listens the moment it is bound leaves nobody room to bind beside it.
    if (socket_ < 0 && errno == EADDRINUSE) socket_ = boundRelaySocket(port, true);
    if (socket_ < 0) {
      return {-1, ErrnoError("Unable to listen on 127.0.0.1:" + std::to_string(port) + " for the relay", errno)};
    }
  }
  if (::listen(socket_, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(socket_);
    socket_ = -1;
    return {-1, ErrnoError("Unable to listen on 127.0.0.1:" + std::to_string(port) + " for the relay", err)};
  }
  return {socket_, {}};
}

std::vector<std::uint32_t> SystemRelayHost::TunnelUsers() { return killswitch::TunnelUsers(); }

void SystemRelayHost::EndRelay() {
  const std::string name = kScintraProcessName;
  // The script starts the relay as RUNDIR/quellor_scintra RUNDIR/quellor_scintra.conf.
  process::EndRecordedProcess(
      {runDir_ + name + ".pid", executable_, {runDir_ + name, runDir_ + name + ".conf"}},
      kRelayEndPatience);
}

}  // namespace quellor::networkmanager
