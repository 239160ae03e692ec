// The remote login a local API caller runs in, as the kernel knows it:
// from the client's socket to the program that holds it, up its
// ancestors to the nearest session process of the SSH daemon (running as
// root), and that process's one established TCP connection. Nothing the
// caller says is taken for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "peeraccess/socketowners.h"
#include "peeraccess/sockdiag.h"

namespace quellor::peeraccess {

// The connection of a remote login: the host's end and the peer's.
struct SshSession {
  Address local;
  Address peer;
};

// How far up from the caller's program the session process may be.
inline constexpr int kMaxSessionDepth = 32;

// The session of the program that holds `caller` (a socket as sock_diag
// reported it, with its inode), read from the processes under `procRoot`
// (/proc, or a test's copy of its shape: PID/stat, PID/status, PID/exe
// and PID/fd/N) and `established` (the host's established TCP sockets).
// The session process is an ancestor whose program is named sshd or
// sshd-session and whose real uid is 0; the ancestors in between may be
// anyone's (the daemon's own unprivileged child, a shell, sudo). NotFound
// when any step finds nothing, or the session process holds no
// established TCP socket or more than one.
Result<SshSession> FindSshSession(const std::string& procRoot, const DiagSocket& caller,
                                  const std::vector<DiagSocket>& established);

}  // namespace quellor::peeraccess
