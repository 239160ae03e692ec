#include "killswitch/nft_firewall.h"
#include "killswitch/ruleset.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "killswitch/nft_text.h"
#include "killswitch/savedrules.h"

namespace quellor::killswitch {
namespace {

const std::string kTable = std::string(kTableFamily) + " " + kTableName;

std::string firstLine(const std::string& text) {
  const std::size_t end = text.find('\n');
  return text.substr(0, end);
}

Error describe(const std::string& command, const process::RunResult& run) {
  std::string message = command + ": " + run.err.message();
  if (std::string detail = firstLine(run.stderrText); !detail.empty()) message += ": " + detail;
  return Error::ToolFailed(message);
}

constexpr std::chrono::milliseconds kNftLimit{std::chrono::seconds(5)};
// More than any ruleset written here, however large the LAN.
constexpr std::size_t kRulesLimit = 1024 * 1024;
}  // namespace

NftFirewall::NftFirewall(process::Runner& runner, std::string rulesPath, file::FileCalls& files)
    : runner_(runner), files_(files), rulesPath_(std::move(rulesPath)), pendingPath_(PendingRulesPath(rulesPath_)) {}

process::RunResult NftFirewall::nft(std::vector<std::string> args) {
  args.insert(args.begin(), "nft");
  // nft answers at once; only a kernel stuck on the netlink socket keeps it.
  return runner_.Run(args, {"nft " + (args.size() > 1 ? args[1] : std::string()), kNftLimit});
}

Error NftFirewall::Apply(const Table& table, AtBoot atBoot) {
  const std::string ruleset = NftText(table);
  // Loaded from a file of its own and kept only once in force, so that a
  // ruleset nft refuses never replaces the one a later start would load.
  if (Error err = file::WriteAtomically(pendingPath_, ruleset, files_); !err.ok()) return err;
  const process::RunResult loaded = nft({"-f", pendingPath_});
  if (!loaded.err.ok()) {
    files_.Unlink(pendingPath_.c_str());
    return describe("nft -f " + pendingPath_, loaded);
  }
  {
    MutexLock lock(mu_);
    loaded_ = Normalised(ruleset);
  }
  if (atBoot == AtBoot::Skip) {
    if (Error err = RemoveSavedRules(rulesPath_, files_); !err.ok()) return err;
  } else if (const Table boot = ForBoot(table); !(boot == table)) {
    // The boot keeps what it can load: the rules without the cgroup.
    if (Error err = file::WriteAtomically(rulesPath_, NftText(boot), files_); !err.ok()) return err;
    if (files_.Unlink(pendingPath_.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove " + pendingPath_, errno);
  } else if (files_.Rename(pendingPath_.c_str(), rulesPath_.c_str()) != 0) {
    return ErrnoError("rename " + pendingPath_, errno);
  }
  return {};
}

Error NftFirewall::Remove() {
  const process::RunResult deleted = nft({"delete", "table", kTableFamily, kTableName});
  // Deleting a table that is not there fails too; only a table still
  // loaded afterwards is a failure to lift.
  if (!deleted.err.ok() && InPlace()) return describe("nft delete table " + kTable, deleted);
  {
    MutexLock lock(mu_);
    loaded_.clear();
  }
  // The files go last: a lift cut short leaves them, and the next start
  // finishes it.
  return RemoveSavedRules(rulesPath_, files_);
}

Result<bool> NftFirewall::Restore() {
  Result<std::string> saved = files_.ReadWhole(rulesPath_, kRulesLimit);
  if (saved.err.IsNotFound()) return {false, {}};
  if (!saved.err.ok()) return {false, saved.err};
  const process::RunResult loaded = nft({"-f", rulesPath_});
  if (!loaded.err.ok()) return {false, describe("nft -f " + rulesPath_, loaded)};
  MutexLock lock(mu_);
  loaded_ = Normalised(saved.value);
  return {true, {}};
}

bool NftFirewall::LeftBehind() const { return SavedRulesLeft(rulesPath_, files_); }

bool NftFirewall::InPlace() { return nft({"list", "table", kTableFamily, kTableName}).err.ok(); }

Firewall::Loaded NftFirewall::Check() {
  const process::RunResult listed = nft({"list", "table", kTableFamily, kTableName});
  if (!listed.err.ok()) return Loaded::Absent;
  const std::string now = Normalised(listed.stdoutText);
  MutexLock lock(mu_);
  return !loaded_.empty() && now == loaded_ ? Loaded::AsApplied : Loaded::Changed;
}

bool NftFirewall::Matches() {
  {
    MutexLock lock(mu_);
    if (loaded_.empty()) return false;
  }
  return Check() == Loaded::AsApplied;
}

Error NftFirewall::WatchChanges() {
  Result<TableWatch> opened = TableWatch::Open();
  if (!opened.err.ok()) return opened.err;
  watch_ = std::move(opened.value);
  return {};
}

Result<Firewall::Change> NftFirewall::Changes() {
  const Result<bool> touched = watch_.Touched();
  if (!touched.value) return {Change::None, touched.err};
  return {watch_.Removed() ? Change::Removed : Change::Touched, touched.err};
}

}  // namespace quellor::killswitch
