/*
 * Follows nftables' change notices on a netlink socket: Open joins their group, and Touched drains
 * what waits, lets aboutOurTable pick the messages that concern the table, and notes whether the
 * last of them was its deletion. That note outlives the call, so a later drain with nothing about
 * the table leaves it as it was.
 */
#include "killswitch/tablewatch.h"

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <cstring>
#include <string_view>

#include "killswitch/ruleset.h"

namespace quellor::killswitch {
namespace {

// Every notice of nftables about a table or something in one names the
// table in its first attribute.
constexpr std::uint16_t kTableAttribute = NFTA_TABLE_NAME;
// aboutOurTable looks for one attribute number whatever the message type; the build stops here
// should the numbers ever differ.
static_assert(NFTA_CHAIN_TABLE == kTableAttribute && NFTA_RULE_TABLE == kTableAttribute &&
              NFTA_SET_TABLE == kTableAttribute && NFTA_SET_ELEM_LIST_TABLE == kTableAttribute &&
              NFTA_OBJ_TABLE == kTableAttribute && NFTA_FLOWTABLE_TABLE == kTableAttribute);

bool aboutOurTable(const hostnet::NetlinkMessage& m) {
  if (m.header.nlmsg_type >> 8 != NFNL_SUBSYS_NFTABLES) return false;
  // A new generation only closes a batch of changes; the changes came before.
  if ((m.header.nlmsg_type & 0xff) == NFT_MSG_NEWGEN) return false;
  nfgenmsg head{};
  if (m.payload.size() < sizeof head) return false;
  std::memcpy(&head, m.payload.data(), sizeof head);
  // A table of the same name in another family, such as ip, is a different table.
  if (head.nfgen_family != NFPROTO_INET) return false;
  bool ours = false;
  hostnet::ForEachAttribute(m.payload.subspan(NLMSG_ALIGN(sizeof head)),
                            [&](std::uint16_t type, std::span<const std::uint8_t> value) {
                              if (type != kTableAttribute) return;
                              std::string_view name(reinterpret_cast<const char*>(value.data()), value.size());
                              // The kernel sends the name with its closing NUL, which would make 8
                              // bytes of the 7 in "quellor" and fail the comparison.
                              if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
                              ours = ours || name == kTableName;
                            });
  return ours;
}

}  // namespace

Result<TableWatch> TableWatch::Open() {
  Result<hostnet::NetlinkSocket> sock = hostnet::NetlinkSocket::Open(NETLINK_NETFILTER, {NFNLGRP_NFTABLES});
  if (!sock.err.ok()) return {{}, sock.err};
  return {TableWatch(std::move(sock.value)), {}};
}

Result<bool> TableWatch::Touched() {
  bool touched = false;
  const Result<bool> lost = socket_.Drain([&](const hostnet::NetlinkMessage& m) {
    if (!aboutOurTable(m)) return;
    touched = true;
    removed_ = (m.header.nlmsg_type & 0xff) == NFT_MSG_DELTABLE;
  });
  // A lost notice may have been the table's return, so its removal is no longer certain.
  if (lost.value) removed_ = false;
  return {touched || lost.value, lost.err};
}

}  // namespace quellor::killswitch
