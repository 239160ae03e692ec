// The Firewall (firewall.h) written over a netlink socket of the service's
// own, kept open for the service's life: the table value is translated to
// nf_tables objects and sent as one batch, which the kernel applies whole
// or not at all, and what is loaded is checked by a dump compared as data.
// No nft process runs for a change, a check or a re-assert.
//
// The table is created with the kernel's owner flag: it belongs to this
// socket, `nft flush ruleset` leaves it, and other processes cannot delete
// or change it. Where the kernel also takes the persist flag, the table
// outlives the socket as an orphan that keeps filtering until the next
// start adopts it. Where it does not, a crash would take the owned table
// with it, so a plain table of the same rules stands beside it (the
// backstop): a crash leaves the backstop, a flush leaves the owned table.
//
// The saved rules for the next boot stay nft's text (nft_text.h), which
// the early boot unit loads before any service runs; the service's first
// apply or restore replaces that table with its owned one in one batch.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/file.h"
#include "common/mutex.h"
#include "killswitch/firewall.h"
#include "killswitch/tablewatch.h"
#include "process/runner.h"

struct mnl_socket;

namespace quellor::killswitch {

class NetlinkFirewall : public Firewall {
 public:
  struct Options {
    std::string rulesPath;     // the saved rules, as nft text, for the early boot unit
    bool allowPersist = true;  // false: as on a kernel without persist
  };

  // Opens the socket and asks the kernel which table flags it takes. An
  // error when it has no owner flag: then NftFirewall serves instead.
  // `runner` runs nft once in the one case netlink cannot serve: saved
  // rules to load at a start that finds no table of ours at all.
  static Result<std::unique_ptr<NetlinkFirewall>> Open(Options options, process::Runner& runner,
                                                       file::FileCalls& files = file::SystemFileCalls());
  ~NetlinkFirewall() override;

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

  Holding Holds() override;

  // The name of the plain table that stands in where persist is missing.
  static constexpr const char* kBackstopName = "quellor_backstop";

 private:
  NetlinkFirewall(Options options, process::Runner& runner, file::FileCalls& files, mnl_socket* socket,
                  bool persist);

  Error applyLocked(const Table& table, AtBoot atBoot) REQUIRES(mu_);
  Result<bool> adoptLocked() REQUIRES(mu_);
  Error saveLocked(const Table& table, AtBoot atBoot) REQUIRES(mu_);

  const Options options_;
  process::Runner& runner_;
  file::FileCalls& files_;
  const bool persist_;  // the kernel takes persist and it is allowed

  Mutex mu_;
  mnl_socket* socket_ GUARDED_BY(mu_);
  std::uint32_t sequence_ GUARDED_BY(mu_) = 0;
  std::optional<Table> applied_ GUARDED_BY(mu_);  // what was last put in force by this process
  AtBoot appliedAtBoot_ GUARDED_BY(mu_) = AtBoot::Skip;
  std::string appliedKey_ GUARDED_BY(mu_);  // its comparable form; empty: nothing of ours
  TableWatch watch_;
};

}  // namespace quellor::killswitch
