// The table "inet quellor" on the host: its rules (ruleset.h) written to a
// file and loaded as a whole with `nft -f`, which replaces an earlier table
// in the same step, removed as a whole with `nft delete table inet
// quellor`, and compared with what was loaded. No other table is read or
// touched. Every nft run goes through the given Runner, with a time limit.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/mutex.h"
#include "killswitch/ruleset.h"
#include "sysutils/runner.h"

namespace quellor::killswitch {

class KillSwitch {
 public:
  // `rulesPath`: where the loaded ruleset is kept. The file exists while
  // rules are meant to be in force, so that the early boot unit and a
  // service that starts again can put them back (Restore), or know that
  // there are some to remove (LeftBehind). The files are written, renamed
  // and removed through `files`.
  KillSwitch(sysutils::Runner& runner, std::string rulesPath, file::FileCalls& files = file::SystemFileCalls());

  // Whether the early boot unit loads the rules again at the next boot:
  // the kill switch's, which must hold from before any link is up; not
  // the leak guard's, which only a tunnel that is up needs.
  enum class AtBoot { Load, Skip };

  // Writes `ruleset` (the text Ruleset made) and loads it; keeps it as the
  // rules file for the next boot, or removes that file. On failure
  // whatever was in force before stays in force, and so does its file.
  Error Load(const std::string& ruleset, AtBoot atBoot = AtBoot::Load);

  // Loads the kill switch's ruleset for `passage` with the LAN blocked and
  // nothing known of the host but the users that carry the tunnel.
  Error Engage(const Passage& passage);

  // Removes the table of ours and the rules file. Quiet when neither exists;
  // an error only when the table is still loaded afterwards.
  Error Lift();

  // Loads the rules file an earlier Load left behind; false when there is
  // none.
  Result<bool> Restore();

  // Whether a file of ours says rules may be loaded: the rules file, or the
  // one a Load was loading. Asks nft nothing. The leak guard leaves no
  // file: after a start, InPlace() tells whether a table is loaded that no
  // file accounts for.
  bool LeftBehind() const;

  // Whether the table of ours is loaded right now, whatever it holds.
  bool InPlace();

  // The table as nft lists it now, against what this object last loaded
  // (Load or Restore; nothing after Lift).
  enum class Table { Absent, AsLoaded, Changed };
  Table Check();

  // Whether the table is loaded right now and holds exactly what this
  // object last loaded; false, without asking nft, when nothing is.
  bool Matches();

 private:
  sysutils::RunResult nft(std::vector<std::string> args);
  Error loadFile(const std::string& path, const std::string& ruleset);

  sysutils::Runner& runner_;
  file::FileCalls& files_;
  const std::string rulesPath_;
  const std::string pendingPath_;  // the ruleset while nft loads it
  Mutex mu_;
  std::string loaded_ GUARDED_BY(mu_);  // Normalised() of what is in force; empty: nothing of ours
};

}  // namespace quellor::killswitch
