/*
 * Both look-ups go through one helper that grows the text buffer until the entry fits, then copy
 * what they need into owned strings.
 */
#include "peeraccess/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace quellor::peeraccess {

namespace {

// The C library's reentrant look-ups want a buffer for the entry's texts;
// a group with many members needs more than the first guess.
constexpr std::size_t kFirstBuffer = 4096;
constexpr std::size_t kLargestBuffer = 1 << 20;

// The entry's pointers lead into `buffer`, so the caller owns both and must keep them until it has
// copied the texts.
template <typename Entry, typename Lookup>
Result<Entry*> lookUp(Entry& entry, std::string& buffer, const std::string& what, Lookup lookup) {
  buffer.resize(kFirstBuffer);
  while (true) {
    Entry* found = nullptr;
    const int err = lookup(&entry, buffer.data(), buffer.size(), &found);
    // Doubles from 4096 up to 1048576 bytes; ERANGE at that size is returned as an error, which
    // ends the loop.
    if (err == ERANGE && buffer.size() < kLargestBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0) return {nullptr, ErrnoError(what, err)};
    // The C library reports a missing entry as success with a null result, so this is told apart
    // from a failed look-up.
    if (found == nullptr) return {nullptr, Error::NotFound(what + ": no such entry")};
    return {found, {}};
  }
}

}  // namespace

Result<User> SystemUserDatabase::UserById(uid_t uid) const {
  passwd entry{};
  std::string buffer;
  const auto found = lookUp(entry, buffer, "user " + std::to_string(uid),
                            [uid](passwd* e, char* b, std::size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); });
  if (!found.err.ok()) return {{}, found.err};
  return {User{found.value->pw_name, found.value->pw_gid}, {}};
}

Result<Group> SystemUserDatabase::GroupByName(const std::string& name) const {
  group entry{};
  std::string buffer;
  const auto found = lookUp(entry, buffer, "group " + name, [&name](group* e, char* b, std::size_t n, group** r) {
    return ::getgrnam_r(name.c_str(), e, b, n, r);
  });
  if (!found.err.ok()) return {{}, found.err};
  Group out{found.value->gr_gid, {}};
  // The member list ends with a null pointer.
  for (char** member = found.value->gr_mem; member != nullptr && *member != nullptr; ++member) {
    out.members.emplace_back(*member);
  }
  return {std::move(out), {}};
}

}  // namespace quellor::peeraccess
