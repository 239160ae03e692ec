// What the service needs of a firewall to hold the table of ours: put a
// table value (table.h) in force in one step, say whether what is loaded
// is what was put, take it away, put back the rules saved for the next
// boot, and tell of changes others made to it. The protection policy
// speaks only to this; nft_firewall.h is one way to do it.
#pragma once

#include "common/error.h"
#include "killswitch/table.h"

namespace quellor::killswitch {

// What holds the table of ours besides its rules, for the status.
struct Holding {
  bool owned = false;       // the kernel keeps it against flushes and other processes
  bool persistent = false;  // it outlives the service (a crash leaves it filtering)
  bool backstop = false;    // a plain table of the same rules stands beside it
  friend bool operator==(const Holding&, const Holding&) = default;
};

class Firewall {
 public:
  virtual ~Firewall() = default;

  // How the table is held while it is in force; all false for a table
  // any process may remove, and while none is loaded.
  virtual Holding Holds() { return {}; }

  // Whether the early boot unit loads the rules again at the next boot:
  // the kill switch's, which must hold from before any link is up; not
  // the leak guard's, which only a tunnel that is up needs.
  enum class AtBoot { Load, Skip };

  // Replaces whatever table of ours is loaded by `table`, in one
  // transaction, and keeps it as the saved rules for the next boot or
  // removes those. On failure whatever was in force stays, and so do the
  // saved rules.
  virtual Error Apply(const Table& table, AtBoot atBoot) = 0;

  // Removes the table of ours and the saved rules. Quiet when neither
  // exists; an error only when the table is still loaded afterwards.
  virtual Error Remove() = 0;

  // Loads the saved rules an earlier Apply left for the next boot; false
  // when there are none.
  virtual Result<bool> Restore() = 0;

  // Whether saved rules of ours, or rules being applied, are on disk.
  // Asks the kernel nothing.
  virtual bool LeftBehind() const = 0;

  // Whether the table of ours is loaded right now, whatever it holds.
  virtual bool InPlace() = 0;

  // The table now, against what was last put in force (Apply or Restore;
  // nothing after Remove).
  enum class Loaded { Absent, AsApplied, Changed };
  virtual Loaded Check() = 0;

  // Check() says AsApplied; false, asking nothing, when nothing was put.
  virtual bool Matches() = 0;

  // Changes by anyone to the table of ours. For an event loop: once
  // WatchChanges() succeeded, wait until ChangesFd() is readable, then
  // call Changes(), which reads what waits without blocking. Our own
  // applies are changes too.
  enum class Change {
    None,     // nothing about the table of ours
    Touched,  // it may differ now (or notices were lost)
    Removed,  // the last notice was its removal: it is gone for sure
  };
  virtual Error WatchChanges() = 0;
  virtual int ChangesFd() const = 0;
  virtual Result<Change> Changes() = 0;
};

}  // namespace quellor::killswitch
