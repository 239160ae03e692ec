// Whole-file writes for the files that hold secrets (the properties file,
// the connection profile): written through a hidden temporary file in the
// same directory, synced and renamed over the target, so a reader sees the
// old or the new file and never a part, and the result is mode 0600
// whatever the old file's bits were.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quellor::file {

Error WriteAtomically(const std::string& path, std::string_view data);

}  // namespace quellor::file
