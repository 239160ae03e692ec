// Whole-file writes for the files that hold secrets (the properties file,
// the connection profile): written through a hidden temporary file in the
// same directory, synced and renamed over the target, so a reader sees the
// old or the new file and never a part, and the result is mode 0600
// whatever the old file's bits were.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quellor::file {

// `beforeReplace`, when given, runs once the new content is on disk beside
// the target and before it replaces the target: an error from it discards
// the new content and is returned, so a second file can be saved first and
// the pair change together.
Error WriteAtomically(const std::string& path, std::string_view data,
                      const std::function<Error()>& beforeReplace = {});

// Removes the temporary files WriteAtomically(path, ...) leaves behind when
// the process dies before the rename (only names of exactly that pattern,
// only regular files); gives the names removed and the first error.
Result<std::vector<std::string>> RemoveLeftovers(const std::string& path);

// strerror text starting in lower case, as error messages are written.
std::string ErrnoText(int err);

}  // namespace quellor::file
