// The peer gate's two seams for tests: socket owners that answer what the
// test sets, and a user database of the entries it gives. RootGate admits
// every loopback peer as root, for servers in tests that are not about who
// may call.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "peeraccess/gate.h"

namespace quellor::testing {

class FakeSocketOwners : public peeraccess::SocketOwners {
 public:
  explicit FakeSocketOwners(Result<uid_t> owner = {0, {}}) : owner_(std::move(owner)) {}

  void Set(Result<uid_t> owner) {
    std::lock_guard lock(mutex_);
    owner_ = std::move(owner);
  }
  Result<uid_t> PeerOwner(const peeraccess::Connection& connection) const override {
    std::lock_guard lock(mutex_);
    asked_.push_back(connection);
    return owner_;
  }
  // The connections asked about, in order.
  std::vector<peeraccess::Connection> Asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  Result<uid_t> owner_;
  mutable std::vector<peeraccess::Connection> asked_;
};

class FakeUserDatabase : public peeraccess::UserDatabase {
 public:
  std::map<uid_t, peeraccess::User> users;
  std::map<std::string, peeraccess::Group> groups;

  Result<peeraccess::User> UserById(uid_t uid) const override {
    auto it = users.find(uid);
    if (it == users.end()) return {{}, Error::NotFound("user " + std::to_string(uid) + ": no such entry")};
    return {it->second, {}};
  }
  Result<peeraccess::Group> GroupByName(const std::string& name) const override {
    auto it = groups.find(name);
    if (it == groups.end()) return {{}, Error::NotFound("group " + name + ": no such entry")};
    return {it->second, {}};
  }
};

struct RootGate {
  FakeSocketOwners owners;
  FakeUserDatabase users;
  peeraccess::Gate gate{owners, users, "quellor"};
};

}  // namespace quellor::testing
