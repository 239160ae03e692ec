// The table "inet quellor" as a value: its sets, its base chains and their
// rules, each rule a list of matches and a verdict. Nothing here knows how
// a table reaches the kernel; nft_text.h writes it as nft's text, and any
// other writer reads the same value.
//
// Every value in a match is in the canonical form of its field (addresses
// and networks as Prefix::Text() writes them, numbers in decimal, names as
// nft knows them), so a writer only has to place it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostnet/prefix.h"

namespace quellor::killswitch {

// The table as nft names it.
inline constexpr const char* kTableFamily = "inet";
inline constexpr const char* kTableName = "quellor";

// What a match looks at in a packet, or in the socket that sent it.
enum class Field {
  InInterface,         // iifname; values may end in "*"
  OutInterface,        // oifname
  Ip4Source,           // ip saddr
  Ip4Destination,      // ip daddr
  Ip6Source,           // ip6 saddr
  Ip6Destination,      // ip6 daddr
  UdpSourcePort,       // udp sport
  UdpDestinationPort,  // udp dport
  TcpSourcePort,       // tcp sport
  TcpDestinationPort,  // tcp dport
  DestinationPort,     // th dport: of whatever transport header follows
  L4Protocol,          // meta l4proto: "tcp", "udp", "gre"
  SocketUser,          // meta skuid: the uid owning the sending socket
  Icmpv6Type,          // icmpv6 type: nd-router-solicit and the like
  Ip6HopLimit,         // ip6 hoplimit
  ConntrackDirection,  // ct direction: "reply"
  NetfilterFamily,     // meta nfproto: "ipv6"
  Mark,                // meta mark: the packet's mark, as MarkText writes it
  ConntrackMark,       // ct mark: its connection's mark, as MarkText writes it
  ConntrackState,      // ct state: "established", "related" ...; any of the values
  SocketCgroup,        // socket cgroupv2: the sending socket's cgroup or one above it, as CgroupText writes it
};

// A mark as nft lists it: "0x" and eight hex digits.
std::string MarkText(std::uint32_t mark);

// A cgroup v2 directory as a socket match names it: its depth below the
// hierarchy's root (the level the match compares at), its id (the
// directory's inode, which the kernel compares), and its path below
// /sys/fs/cgroup, from which nft finds the id itself.
struct CgroupRef {
  int level = 0;
  std::uint64_t id = 0;
  std::string path;
  friend bool operator==(const CgroupRef&, const CgroupRef&) = default;
};

// "LEVEL:ID:PATH", the canonical form of a SocketCgroup value, and back.
std::string CgroupText(const CgroupRef& cgroup);
bool CgroupFromText(const std::string& text, CgroupRef& out);

// The field equals one of `values`, or, when `set` is not empty, is in the
// table's set of that name.
struct Match {
  Field field;
  std::vector<std::string> values = {};
  std::string set = {};
  friend bool operator==(const Match&, const Match&) = default;
};

// Continue: no verdict, the next rule decides (a rule that only marks);
// Masquerade: the packet leaves with the address of the device it leaves
// on (nat chains only).
enum class Verdict { Accept, Drop, Continue, Masquerade };

struct Rule {
  std::vector<Match> matches;
  Verdict verdict;
  // A mark the rule gives the packet's connection before its verdict
  // (MarkText's form); empty: none.
  std::string setConntrackMark = {};
  // A mark the rule gives the packet itself (MarkText's form), which a
  // route chain's packet is routed again by; empty: none.
  std::string setMark = {};
  friend bool operator==(const Rule&, const Rule&) = default;
};

// The base chains. A filter chain is named as its hook and sits at the
// filter priority (at prerouting ahead of the routing of what comes in); a
// route chain (output only: a packet whose mark it changes is routed
// again) at the mangle priority, a nat chain (postrouting) at the source
// nat priority, each named by ChainName.
enum class Hook { Prerouting, Input, Output, Forward, Postrouting };
enum class ChainType { Filter, Route, Nat };

struct Chain {
  Hook hook;
  Verdict policy;
  std::vector<Rule> rules = {};
  ChainType type = ChainType::Filter;
  friend bool operator==(const Chain&, const Chain&) = default;
};

enum class SetType { Ipv4Address, Ipv6Address };

// A named set of networks (flag interval), ascending.
struct Set {
  std::string name;
  SetType type;
  std::vector<hostnet::Prefix> elements = {};
  friend bool operator==(const Set&, const Set&) = default;
};

struct Table {
  std::vector<Set> sets = {};
  std::vector<Chain> chains = {};
  friend bool operator==(const Table&, const Table&) = default;
};

// The hook's name in nft's words, also the name of its filter chain.
const char* HookName(Hook hook);

// The chain's name: its hook's for a filter chain, else the type's and
// the hook's ("route-output", "nat-postrouting"); and its type's name and
// priority as nft writes and the kernel holds them.
std::string ChainName(const Chain& chain);
const char* ChainTypeName(ChainType type);
const char* ChainPriorityName(ChainType type);
int ChainPriority(ChainType type);

}  // namespace quellor::killswitch
