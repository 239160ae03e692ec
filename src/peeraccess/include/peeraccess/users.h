// The user and group database (passwd and group, through the C library and
// so through nsswitch), as the access policy reads it: a user's name and
// primary group, and a group's id and supplementary members.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace quellor::peeraccess {

struct User {
  std::string name;
  gid_t group = 0;  // the primary group
};

struct Group {
  gid_t id = 0;
  std::vector<std::string> members;  // by name; primary members are not listed
};

class UserDatabase {
 public:
  virtual ~UserDatabase() = default;
  // NotFound when the database has no such entry. Read anew on each call;
  // safe to call from several threads at once.
  virtual Result<User> UserById(uid_t uid) const = 0;
  virtual Result<Group> GroupByName(const std::string& name) const = 0;
};

class SystemUserDatabase final : public UserDatabase {
 public:
  Result<User> UserById(uid_t uid) const override;
  Result<Group> GroupByName(const std::string& name) const override;
};

}  // namespace quellor::peeraccess
