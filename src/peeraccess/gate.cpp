#include "peeraccess/gate.h"

#include <algorithm>
#include <utility>

namespace quellor::peeraccess {

Gate::Gate(const SocketOwners& owners, const UserDatabase& users, std::string group)
    : owners_(owners), users_(users), group_(std::move(group)) {}

Admission Gate::Check(const Connection& connection) const {
  // Only a socket of this host can be looked up; clients reach the service
  // on loopback, and another host's word about its users counts for nothing.
  if (!IsLoopback(connection.peer)) return {false, "peer not on loopback", std::nullopt};
  const Result<uid_t> owner = owners_.PeerOwner(connection);
  if (!owner.err.ok()) return {false, "peer unknown: " + owner.err.message(), std::nullopt};
  std::optional<std::string> refusal = refusalOf(owner.value);
  return {!refusal, refusal.value_or(""), owner.value};
}

std::optional<std::string> Gate::refusalOf(uid_t uid) const {
  if (uid == 0) return std::nullopt;

  const std::string who = "uid " + std::to_string(uid);
  const Result<User> user = users_.UserById(uid);
  if (!user.err.ok()) return who + " is not a known user: " + user.err.message();
  const Result<Group> group = users_.GroupByName(group_);
  if (!group.err.ok()) return who + " (" + user.value.name + ") refused: " + group.err.message();
  const auto& members = group.value.members;
  if (user.value.group == group.value.id || std::find(members.begin(), members.end(), user.value.name) != members.end()) {
    return std::nullopt;
  }
  return who + " (" + user.value.name + ") is not in the group " + group_;
}

}  // namespace quellor::peeraccess
