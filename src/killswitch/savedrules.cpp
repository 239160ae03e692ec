#include "killswitch/savedrules.h"

#include <sys/stat.h>

#include <cerrno>

namespace quellor::killswitch {

std::string PendingRulesPath(const std::string& path) { return path + ".new"; }

Error RemoveSavedRules(const std::string& path, file::FileCalls& files) {
  for (const std::string& each : {PendingRulesPath(path), path}) {
    if (files.Unlink(each.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove " + each, errno);
  }
  return {};
}

bool SavedRulesLeft(const std::string& path, file::FileCalls& files) {
  struct stat st {};
  return files.Lstat(path.c_str(), &st) == 0 || files.Lstat(PendingRulesPath(path).c_str(), &st) == 0;
}

}  // namespace quellor::killswitch
