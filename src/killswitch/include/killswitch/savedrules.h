// The rules kept on disk for the next boot, which the early boot unit
// loads with nft: the file itself and, while nft loads a new ruleset, the
// pending one beside it. Both firewalls keep, remove and look for them
// the same way; every step goes through FileCalls.
#pragma once

#include <string>

#include "common/error.h"
#include "common/file.h"

namespace quellor::killswitch {

// The ruleset being loaded beside the saved rules at `path`.
std::string PendingRulesPath(const std::string& path);

// Removes the saved rules and the pending ones; quiet when neither is
// there.
Error RemoveSavedRules(const std::string& path, file::FileCalls& files);

// Whether the saved rules or pending ones are on disk.
bool SavedRulesLeft(const std::string& path, file::FileCalls& files);

}  // namespace quellor::killswitch
