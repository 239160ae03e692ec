#include "service/callersessions.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hostnet/lan.h"
#include "peeraccess/sockdiag.h"

namespace quellor::service {
namespace {

hostnet::Prefix addressOf(const peeraccess::Address& a) {
  const bool v4 = a.family == AF_INET;
  return hostnet::Prefix::Of(v4 ? hostnet::Family::V4 : hostnet::Family::V6, a.ip.data(), v4 ? 32 : 128);
}

killswitch::AdmittedSession tableSession(const peeraccess::Address& local, const peeraccess::Address& peer) {
  return {addressOf(local), local.port, addressOf(peer), peer.port};
}

}  // namespace

Result<peeraccess::SshSession> KernelSessionOf(const peeraccess::Connection& ends) {
  if (ends.peer.family == AF_UNSPEC) return {{}, Error::NotFound("the caller's connection has no known ends")};
  int channel = -1;
  std::uint32_t sequence = 0;
  const Result<peeraccess::DiagSocket> caller = peeraccess::FindTcpSocket(channel, sequence, ends.peer, ends.local);
  if (channel >= 0) ::close(channel);
  if (!caller.err.ok()) return {{}, caller.err};
  if (!peeraccess::SameEnd(caller.value.source, ends.peer) || !peeraccess::SameEnd(caller.value.destination, ends.local)) {
    return {{}, Error::NotFound("the caller's socket is gone")};
  }
  const Result<std::vector<peeraccess::DiagSocket>> established = peeraccess::ListTcpSockets(1u << TCP_ESTABLISHED);
  if (!established.err.ok()) return {{}, established.err};
  return peeraccess::FindSshSession("/proc", caller.value, established.value);
}

Result<std::vector<killswitch::AdmittedSession>> KernelEstablished() {
  const Result<std::vector<peeraccess::DiagSocket>> listed = peeraccess::ListTcpSockets(1u << TCP_ESTABLISHED);
  if (!listed.err.ok()) return {{}, listed.err};
  std::vector<killswitch::AdmittedSession> out;
  out.reserve(listed.value.size());
  for (const peeraccess::DiagSocket& s : listed.value) out.push_back(tableSession(s.source, s.destination));
  return {std::move(out), {}};
}

std::optional<killswitch::AdmittedSession> AdmissibleSession(const peeraccess::SshSession& session,
                                                             const std::vector<hostnet::Prefix>& lan) {
  if (session.peer.family != AF_INET && session.peer.family != AF_INET6) return std::nullopt;
  if (session.local.family != session.peer.family) return std::nullopt;
  const killswitch::AdmittedSession admitted = tableSession(session.local, session.peer);
  if (!hostnet::InLan(lan, admitted.peer)) return std::nullopt;
  return admitted;
}

std::optional<killswitch::AdmittedSession> CallerSessions::Find(const peeraccess::Connection& ends) const {
  const Result<peeraccess::SshSession> found = finder_(ends);
  if (!found.err.ok()) return std::nullopt;
  return AdmissibleSession(found.value, protection_.Lan());
}

std::optional<killswitch::AdmittedSession> CallerSessions::Admit(const peeraccess::Connection& ends) {
  std::optional<killswitch::AdmittedSession> session = Find(ends);
  if (!session || !protection_.Admit(*session).err.ok()) return std::nullopt;
  return session;
}

}  // namespace quellor::service
