// The caller's own SSH login, kept open while the rules block the LAN it
// comes from. The service finds the login from the kernel, never from what
// the client says (peeraccess::FindSshSession: the caller's socket, its
// program, up to the SSH daemon's session process, that process's one
// established connection), admits only one whose peer is on the LAN, and
// hands it to Protection, which lets exactly that connection through
// every ruleset for as long as it lasts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "hostnet/prefix.h"
#include "killswitch/ruleset.h"
#include "peeraccess/socketowners.h"
#include "peeraccess/sshsession.h"
#include "service/protection.h"

namespace quellor::service {

// The SSH session the client at the far end of `ends` (a connection to the
// local API) runs in.
using SessionFinder = std::function<Result<peeraccess::SshSession>(const peeraccess::Connection& ends)>;

// From this host's kernel and /proc.
Result<peeraccess::SshSession> KernelSessionOf(const peeraccess::Connection& ends);

// The host's established TCP connections, from the kernel, for Protection.
Result<std::vector<killswitch::AdmittedSession>> KernelEstablished();

// `session` as the table admits it; none unless its peer is on `lan`.
std::optional<killswitch::AdmittedSession> AdmissibleSession(const peeraccess::SshSession& session,
                                                             const std::vector<hostnet::Prefix>& lan);

class CallerSessions {
 public:
  // Keeps a reference to `protection`, which must outlive it.
  CallerSessions(Protection& protection, SessionFinder finder = KernelSessionOf)
      : protection_(protection), finder_(std::move(finder)) {}

  // The caller's session from the LAN, admitted now (or kept from before);
  // none when it runs in none the kernel can name, its peer is not on the
  // LAN, or the rules could not take it.
  std::optional<killswitch::AdmittedSession> Admit(const peeraccess::Connection& ends);
  // The same, only found.
  std::optional<killswitch::AdmittedSession> Find(const peeraccess::Connection& ends) const;

 private:
  Protection& protection_;
  SessionFinder finder_;
};

}  // namespace quellor::service
