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
};

// A mark as nft lists it: "0x" and eight hex digits.
std::string MarkText(std::uint32_t mark);

// The field equals one of `values`, or, when `set` is not empty, is in the
// table's set of that name.
struct Match {
  Field field;
  std::vector<std::string> values = {};
  std::string set = {};
  friend bool operator==(const Match&, const Match&) = default;
};

enum class Verdict { Accept, Drop };

struct Rule {
  std::vector<Match> matches;
  Verdict verdict;
  // A mark the rule gives the packet's connection before its verdict
  // (MarkText's form); empty: none.
  std::string setConntrackMark = {};
  friend bool operator==(const Rule&, const Rule&) = default;
};

// The base chains, each named as its hook, all of type filter at the
// filter priority.
enum class Hook { Input, Output, Forward };

struct Chain {
  Hook hook;
  Verdict policy;
  std::vector<Rule> rules = {};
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

// The hook's name in nft's words, also the chain's name.
const char* HookName(Hook hook);

}  // namespace quellor::killswitch
