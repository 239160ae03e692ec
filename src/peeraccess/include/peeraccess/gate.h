// Who may use the local API: root, and the members of one group (primary or
// supplementary, as the group database says when the connection is made).
// The caller is the owner of the client's socket, as the kernel reports it;
// a peer that cannot be identified (not on loopback, or the kernel has no
// such socket) is refused. Decided once per connection, when it is accepted.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "peeraccess/socketowners.h"
#include "peeraccess/users.h"

namespace quellor::peeraccess {

struct Admission {
  bool admitted = false;
  std::string refusal;  // why not, for the request log
  // Who the peer is, when the kernel named its socket's owner: the server
  // counts connections by it.
  std::optional<uid_t> owner;
};

class Gate {
 public:
  // Keeps references to `owners` and `users`, which must outlive it.
  Gate(const SocketOwners& owners, const UserDatabase& users, std::string group);

  // Safe to call from several threads at once.
  Admission Check(const Connection& connection) const;

 private:
  // Why the user `uid` may not call; nullopt when it may.
  std::optional<std::string> refusalOf(uid_t uid) const;

  const SocketOwners& owners_;
  const UserDatabase& users_;
  const std::string group_;
};

}  // namespace quellor::peeraccess
