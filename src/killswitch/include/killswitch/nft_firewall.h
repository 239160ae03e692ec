// The Firewall (firewall.h) done with the nft program: the table written
// as nft's text (nft_text.h) to a file and loaded as a whole with `nft
// -f`, which replaces an earlier table in the same step; removed as a
// whole with `nft delete table inet quellor`; compared as `nft list`
// prints it; changes heard through nftables' netlink notices (TableWatch).
// No other table is read or touched. Every nft run goes through the
// given Runner, with a time limit; every file step through FileCalls.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/mutex.h"
#include "killswitch/firewall.h"
#include "killswitch/tablewatch.h"
#include "process/runner.h"

namespace quellor::killswitch {

class NftFirewall : public Firewall {
 public:
  // `rulesPath`: where the saved rules are kept, as nft text. The file
  // exists while rules are meant to be in force, so that the early boot
  // unit and a service that starts again can put them back (Restore), or
  // know that there are some to remove (LeftBehind).
  NftFirewall(process::Runner& runner, std::string rulesPath, file::FileCalls& files = file::SystemFileCalls());

  Error Apply(const Table& table, AtBoot atBoot) override;
  Error Remove() override;
  Result<bool> Restore() override;
  bool LeftBehind() const override;
  bool InPlace() override;
  Loaded Check() override;
  bool Matches() override;
  Error WatchChanges() override;
  int ChangesFd() const override { return watch_.Fd(); }
  Result<Change> Changes() override;

 private:
  process::RunResult nft(std::vector<std::string> args);

  process::Runner& runner_;
  file::FileCalls& files_;
  const std::string rulesPath_;
  const std::string pendingPath_;  // the ruleset while nft loads it
  Mutex mu_;
  std::string loaded_ GUARDED_BY(mu_);  // Normalised() of what is in force; empty: nothing of ours
  TableWatch watch_;
};

}  // namespace quellor::killswitch
