// Split tunnelling's chains and rules, added to a ruleset as data.
#include <algorithm>

#include "killswitch/ruleset.h"

namespace quellor::killswitch {
namespace {

using hostnet::Family;
using hostnet::Prefix;

constexpr const char* kExcluded4 = "split4";
constexpr const char* kExcluded6 = "split6";

Chain* chainOf(Table& table, Hook hook) {
  for (Chain& c : table.chains) {
    if (c.hook == hook && c.type == ChainType::Filter) return &c;
  }
  return nullptr;
}

}  // namespace

Result<Table> WithExclusions(Table table, const Exclusions& exclusions) {
  if (exclusions.Empty()) return {std::move(table), {}};
  const std::string mark = MarkText(kSplitMark);
  auto marking = [&](std::vector<Match> matches) { return Rule{std::move(matches), Verdict::Continue, mark, mark}; };

  std::vector<Rule> route = {Rule{{{Field::OutInterface, {"lo"}}}, Verdict::Accept}};
  if (exclusions.tunnelUp) {
    route.push_back({{{Field::L4Protocol, {"tcp", "udp"}}, {Field::DestinationPort, {"53"}}}, Verdict::Accept});
  }
  if (exclusions.cgroup) {
    CgroupRef checked;
    const std::string text = CgroupText(*exclusions.cgroup);
    if (!CgroupFromText(text, checked)) return {{}, Error::InvalidInput("the excluded programs' cgroup is no cgroup")};
    route.push_back(marking({{Field::SocketCgroup, {text}}}));
  }
  std::vector<Prefix> v4, v6;
  for (const Prefix& p : hostnet::Merged(exclusions.subnets)) (p.family == Family::V4 ? v4 : v6).push_back(p);
  if (!v4.empty()) {
    table.sets.push_back({kExcluded4, SetType::Ipv4Address, v4});
    route.push_back(marking({{Field::Ip4Destination, {}, kExcluded4}}));
  }
  if (!v6.empty()) {
    table.sets.push_back({kExcluded6, SetType::Ipv6Address, v6});
    route.push_back(marking({{Field::Ip6Destination, {}, kExcluded6}}));
  }
  table.chains.push_back({Hook::Output, Verdict::Accept, std::move(route), ChainType::Route});
  table.chains.push_back({Hook::Postrouting, Verdict::Accept,
                          {Rule{{{Field::Mark, {mark}}}, Verdict::Masquerade}}, ChainType::Nat});
  // Their answers carry the mark in as well: a strict reverse-path check
  // (rp_filter 1, with src_valid_mark) then finds their source by the
  // table of the way around, not by the tunnel's routes, and keeps them.
  table.chains.push_back({Hook::Prerouting, Verdict::Accept,
                          {Rule{{{Field::ConntrackMark, {mark}}}, Verdict::Continue, {}, mark}}});

  // Ahead of every drop: the kill switch's and the leak guard's.
  if (Chain* out = chainOf(table, Hook::Output)) {
    out->rules.insert(out->rules.begin(), Rule{{{Field::Mark, {mark}}}, Verdict::Accept});
  }
  if (Chain* in = chainOf(table, Hook::Input)) {
    in->rules.insert(in->rules.begin(), Rule{{{Field::ConntrackMark, {mark}}, {Field::ConntrackState, {"established", "related"}}},
                                             Verdict::Accept});
  }
  return {std::move(table), {}};
}

Table ForBoot(Table table) {
  for (Chain& chain : table.chains) {
    std::erase_if(chain.rules, [](const Rule& rule) {
      return std::any_of(rule.matches.begin(), rule.matches.end(),
                         [](const Match& m) { return m.field == Field::SocketCgroup; });
    });
  }
  return table;
}

}  // namespace quellor::killswitch
