// Tells when the table of ours may have been removed or changed, by anyone
// (a firewall service reloading, `nft flush ruleset`, an administrator):
// nftables' own change notices over netlink, which the kernel sends as
// each change is made. For an event loop: wait until Fd() is readable,
// then call Touched(), which reads what waits without blocking.
//
// Our own loads are notices too: Touched() says only that the table may
// differ now; Firewall::Matches() tells whether it does.
#pragma once

#include "common/error.h"
#include "hostnet/netlink.h"

namespace quellor::killswitch {

class TableWatch {
 public:
  static Result<TableWatch> Open();
  TableWatch() = default;  // watches nothing until replaced by one Open() made

  int Fd() const { return socket_.Fd(); }

  // True when, since the last call, the table "inet quellor" or anything
  // in it was added, changed or removed (a flush of the whole ruleset
  // removes it too), or when notices were lost, which may hide such a
  // change.
  Result<bool> Touched();

  // Whether the last notice Touched() read about the table was its
  // removal (a load of ours replaces it, and ends with it defined anew):
  // then the table is gone for sure, without asking nft.
  bool Removed() const { return removed_; }

 private:
  explicit TableWatch(hostnet::NetlinkSocket socket) : socket_(std::move(socket)) {}
  hostnet::NetlinkSocket socket_;
  bool removed_ = false;
};

}  // namespace quellor::killswitch
