#include "nf_objects.h"

#include <arpa/inet.h>
#include <libnftnl/expr.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <string_view>

namespace quellor::killswitch::nf {
namespace {

using hostnet::Family;
using hostnet::Prefix;

// What a field loads and how its values are written: the load, and the
// matches it needs before it (the address family, the transport).
enum class Load { Meta, Payload, Ct, Socket };

struct FieldInfo {
  Load load;
  std::uint32_t key = 0;     // meta or ct key
  std::uint32_t base = 0;    // payload base
  std::uint32_t offset = 0;  // payload offset
  std::uint32_t length = 0;  // bytes loaded
  int nfproto = -1;          // the family the field needs, or -1
  int l4proto = -1;          // the transport the field needs, or -1
};

FieldInfo infoOf(Field field) {
  switch (field) {
    case Field::InInterface: return {Load::Meta, NFT_META_IIFNAME, 0, 0, IFNAMSIZ};
    case Field::OutInterface: return {Load::Meta, NFT_META_OIFNAME, 0, 0, IFNAMSIZ};
    case Field::Ip4Source: return {Load::Payload, 0, NFT_PAYLOAD_NETWORK_HEADER, 12, 4, NFPROTO_IPV4};
    case Field::Ip4Destination: return {Load::Payload, 0, NFT_PAYLOAD_NETWORK_HEADER, 16, 4, NFPROTO_IPV4};
    case Field::Ip6Source: return {Load::Payload, 0, NFT_PAYLOAD_NETWORK_HEADER, 8, 16, NFPROTO_IPV6};
    case Field::Ip6Destination: return {Load::Payload, 0, NFT_PAYLOAD_NETWORK_HEADER, 24, 16, NFPROTO_IPV6};
    case Field::UdpSourcePort: return {Load::Payload, 0, NFT_PAYLOAD_TRANSPORT_HEADER, 0, 2, -1, IPPROTO_UDP};
    case Field::UdpDestinationPort: return {Load::Payload, 0, NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2, -1, IPPROTO_UDP};
    case Field::TcpSourcePort: return {Load::Payload, 0, NFT_PAYLOAD_TRANSPORT_HEADER, 0, 2, -1, IPPROTO_TCP};
    case Field::TcpDestinationPort: return {Load::Payload, 0, NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2, -1, IPPROTO_TCP};
    case Field::DestinationPort: return {Load::Payload, 0, NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2};
    case Field::L4Protocol: return {Load::Meta, NFT_META_L4PROTO, 0, 0, 1};
    case Field::SocketUser: return {Load::Meta, NFT_META_SKUID, 0, 0, 4};
    case Field::Icmpv6Type:
      return {Load::Payload, 0, NFT_PAYLOAD_TRANSPORT_HEADER, 0, 1, NFPROTO_IPV6, IPPROTO_ICMPV6};
    case Field::Ip6HopLimit: return {Load::Payload, 0, NFT_PAYLOAD_NETWORK_HEADER, 7, 1, NFPROTO_IPV6};
    case Field::ConntrackDirection: return {Load::Ct, NFT_CT_DIRECTION, 0, 0, 1};
    case Field::NetfilterFamily: return {Load::Meta, NFT_META_NFPROTO, 0, 0, 1};
    case Field::Mark: return {Load::Meta, NFT_META_MARK, 0, 0, 4};
    case Field::ConntrackMark: return {Load::Ct, NFT_CT_MARK, 0, 0, 4};
    case Field::ConntrackState: return {Load::Ct, NFT_CT_STATE, 0, 0, 4};
    case Field::SocketCgroup: return {Load::Socket, NFT_SOCKET_CGROUPV2, 0, 0, 8};
  }
  return {Load::Meta};
}

struct Word {
  std::string_view name;
  std::uint8_t value;
};
constexpr Word kProtocols[] = {{"tcp", IPPROTO_TCP}, {"udp", IPPROTO_UDP}, {"gre", IPPROTO_GRE},
                               {"icmp", IPPROTO_ICMP}, {"ipv6-icmp", IPPROTO_ICMPV6}};
constexpr Word kIcmpv6Types[] = {{"nd-router-solicit", 133}, {"nd-router-advert", 134},
                                 {"nd-neighbor-solicit", 135}, {"nd-neighbor-advert", 136},
                                 {"nd-redirect", 137}};
constexpr Word kFamilies[] = {{"ipv4", NFPROTO_IPV4}, {"ipv6", NFPROTO_IPV6}};
constexpr Word kDirections[] = {{"original", 0}, {"reply", 1}};
// The kernel's state bits (NF_CT_STATE_BIT and the untracked one).
constexpr Word kStates[] = {{"invalid", 1}, {"established", 2}, {"related", 4}, {"new", 8}, {"untracked", 64}};

template <std::size_t N>
Result<std::uint8_t> wordValue(const Word (&words)[N], std::string_view text, const char* what) {
  for (const Word& w : words) {
    if (w.name == text) return {w.value, {}};
  }
  return {0, Error::InvalidInput(std::string("unknown ") + what + " \"" + std::string(text) + "\"")};
}

Result<std::uint64_t> number(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) {
    return {0, Error::InvalidInput("\"" + std::string(text) + "\" is no number up to " + std::to_string(max))};
  }
  return {value, {}};
}

// What one value compares: the bytes, and for a network the mask that
// comes before the comparison.
struct Operand {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> mask;  // empty: the whole field is compared
  bool anyBit = false;             // the masked field is not zero (flags), rather than equal to data
  int level = 0;                   // a socket cgroup's: the ancestor's depth the load takes
};

std::vector<std::uint8_t> hostOrder(std::uint32_t value) {
  std::vector<std::uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

Result<Operand> operandOf(Field field, const FieldInfo& info, std::string_view text) {
  Operand op;
  switch (field) {
    case Field::InInterface:
    case Field::OutInterface: {
      const bool wildcard = !text.empty() && text.back() == '*';
      const std::string_view stem = wildcard ? text.substr(0, text.size() - 1) : text;
      if (stem.empty() || stem.size() >= IFNAMSIZ) return {{}, Error::InvalidInput("no interface name")};
      op.data.assign(stem.begin(), stem.end());
      // An exact name is compared with the zeros after it; a wildcard
      // only as far as its stem.
      if (!wildcard) op.data.resize(IFNAMSIZ, 0);
      return {op, {}};
    }
    case Field::Ip4Source:
    case Field::Ip4Destination:
    case Field::Ip6Source:
    case Field::Ip6Destination: {
      const Result<Prefix> p = Prefix::Parse(text);
      const Family want = info.length == 4 ? Family::V4 : Family::V6;
      if (!p.err.ok() || p.value.family != want) return {{}, Error::InvalidInput("no address of the field's family")};
      op.data.assign(p.value.bytes.begin(), p.value.bytes.begin() + info.length);
      if (!p.value.IsAddress()) {
        op.mask.assign(info.length, 0);
        for (int bit = 0; bit < p.value.length; ++bit) op.mask[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
      }
      return {op, {}};
    }
    case Field::UdpSourcePort:
    case Field::UdpDestinationPort:
    case Field::TcpSourcePort:
    case Field::TcpDestinationPort:
    case Field::DestinationPort: {
      const Result<std::uint64_t> port = number(text, 65535);
      if (!port.err.ok()) return {{}, port.err};
      op.data = {static_cast<std::uint8_t>(port.value >> 8), static_cast<std::uint8_t>(port.value & 0xff)};
      return {op, {}};
    }
    case Field::SocketUser: {
      const Result<std::uint64_t> uid = number(text, 0xfffffffe);
      if (!uid.err.ok()) return {{}, uid.err};
      op.data = hostOrder(static_cast<std::uint32_t>(uid.value));  // the meta key holds it in host order
      return {op, {}};
    }
    case Field::Mark:
    case Field::ConntrackMark: {
      std::uint32_t mark = 0;
      const std::string_view digits = text.substr(text.rfind('x') == 1 ? 2 : 0);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mark,
                                             text.rfind('x') == 1 ? 16 : 10);
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return {{}, Error::InvalidInput("\"" + std::string(text) + "\" is no mark")};
      }
      op.data = hostOrder(mark);
      return {op, {}};
    }
    case Field::SocketCgroup: {
      CgroupRef cgroup;
      if (!CgroupFromText(std::string(text), cgroup)) {
        return {{}, Error::InvalidInput("\"" + std::string(text) + "\" is no cgroup")};
      }
      // The kernel compares the cgroup's id as it holds it: in host order.
      op.data.resize(8);
      std::memcpy(op.data.data(), &cgroup.id, 8);
      op.level = cgroup.level;
      return {op, {}};
    }
    case Field::ConntrackState: {
      const Result<std::uint8_t> bit = wordValue(kStates, text, "connection state");
      if (!bit.err.ok()) return {{}, bit.err};
      op.mask = hostOrder(bit.value);
      op.data = hostOrder(0);
      op.anyBit = true;
      return {op, {}};
    }
    case Field::Ip6HopLimit: {
      const Result<std::uint64_t> hops = number(text, 255);
      if (!hops.err.ok()) return {{}, hops.err};
      op.data = {static_cast<std::uint8_t>(hops.value)};
      return {op, {}};
    }
    case Field::L4Protocol:
    case Field::Icmpv6Type:
    case Field::ConntrackDirection:
    case Field::NetfilterFamily: {
      const Result<std::uint8_t> v = field == Field::L4Protocol    ? wordValue(kProtocols, text, "protocol")
                                     : field == Field::Icmpv6Type ? wordValue(kIcmpv6Types, text, "ICMPv6 type")
                                     : field == Field::ConntrackDirection
                                         ? wordValue(kDirections, text, "direction")
                                         : wordValue(kFamilies, text, "family");
      if (!v.err.ok()) return {{}, v.err};
      op.data = {v.value};
      return {op, {}};
    }
  }
  return {{}, Error::Internal("unknown field")};
}

void add(nftnl_rule* rule, nftnl_expr* expr) { nftnl_rule_add_expr(rule, expr); }

void addLoad(nftnl_rule* rule, const FieldInfo& info, int level = 0) {
  nftnl_expr* e = nullptr;
  switch (info.load) {
    case Load::Socket:
      e = nftnl_expr_alloc("socket");
      nftnl_expr_set_u32(e, NFTNL_EXPR_SOCKET_KEY, info.key);
      nftnl_expr_set_u32(e, NFTNL_EXPR_SOCKET_DREG, NFT_REG_1);
      nftnl_expr_set_u32(e, NFTNL_EXPR_SOCKET_LEVEL, static_cast<std::uint32_t>(level));
      break;
    case Load::Meta:
      e = nftnl_expr_alloc("meta");
      nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, info.key);
      nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
      break;
    case Load::Ct:
      e = nftnl_expr_alloc("ct");
      nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, info.key);
      nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, NFT_REG_1);
      break;
    case Load::Payload:
      e = nftnl_expr_alloc("payload");
      nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, info.base);
      nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, info.offset);
      nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, info.length);
      nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
      break;
  }
  add(rule, e);
}

void addCompare(nftnl_rule* rule, const std::vector<std::uint8_t>& data, std::uint32_t op = NFT_CMP_EQ) {
  nftnl_expr* e = nftnl_expr_alloc("cmp");
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
  nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data.data(), static_cast<std::uint32_t>(data.size()));
  add(rule, e);
}

void addMask(nftnl_rule* rule, const std::vector<std::uint8_t>& mask) {
  const std::vector<std::uint8_t> zeros(mask.size(), 0);
  nftnl_expr* e = nftnl_expr_alloc("bitwise");
  nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, static_cast<std::uint32_t>(mask.size()));
  nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, mask.data(), static_cast<std::uint32_t>(mask.size()));
  nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, zeros.data(), static_cast<std::uint32_t>(zeros.size()));
  add(rule, e);
}

void addLookup(nftnl_rule* rule, const std::string& set) {
  nftnl_expr* e = nftnl_expr_alloc("lookup");
  nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
  nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, set.c_str());
  // The kernel reports the flags, none here, with every lookup it lists.
  nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_FLAGS, 0);
  add(rule, e);
}

void addVerdict(nftnl_rule* rule, Verdict verdict) {
  if (verdict == Verdict::Continue) return;
  if (verdict == Verdict::Masquerade) {
    add(rule, nftnl_expr_alloc("masq"));
    return;
  }
  nftnl_expr* e = nftnl_expr_alloc("immediate");
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, verdict == Verdict::Accept ? NF_ACCEPT : NF_DROP);
  add(rule, e);
}

// One condition of a rule: a field against one value, or against a set.
struct Condition {
  Field field;
  Operand operand;
  std::string set;
};

void addCondition(nftnl_rule* rule, const Condition& c) {
  const FieldInfo info = infoOf(c.field);
  if (info.nfproto >= 0) {
    addLoad(rule, infoOf(Field::NetfilterFamily));
    addCompare(rule, {static_cast<std::uint8_t>(info.nfproto)});
  }
  if (info.l4proto >= 0) {
    addLoad(rule, infoOf(Field::L4Protocol));
    addCompare(rule, {static_cast<std::uint8_t>(info.l4proto)});
  }
  addLoad(rule, info, c.operand.level);
  if (!c.set.empty()) {
    addLookup(rule, c.set);
    return;
  }
  if (!c.operand.mask.empty()) addMask(rule, c.operand.mask);
  addCompare(rule, c.operand.data, c.operand.anyBit ? NFT_CMP_NEQ : NFT_CMP_EQ);
}

// Sets a mark to `mark` (host order, as the keys hold it): the
// connection's (the ct key) or the packet's (the meta key).
enum class MarkOf { Connection, Packet };
void addSetMarkOf(nftnl_rule* rule, MarkOf of, const std::vector<std::uint8_t>& mark) {
  nftnl_expr* value = nftnl_expr_alloc("immediate");
  nftnl_expr_set_u32(value, NFTNL_EXPR_IMM_DREG, NFT_REG_1);
  nftnl_expr_set(value, NFTNL_EXPR_IMM_DATA, mark.data(), static_cast<std::uint32_t>(mark.size()));
  add(rule, value);
  nftnl_expr* set = nullptr;
  if (of == MarkOf::Connection) {
    set = nftnl_expr_alloc("ct");
    nftnl_expr_set_u32(set, NFTNL_EXPR_CT_KEY, NFT_CT_MARK);
    nftnl_expr_set_u32(set, NFTNL_EXPR_CT_SREG, NFT_REG_1);
  } else {
    set = nftnl_expr_alloc("meta");
    nftnl_expr_set_u32(set, NFTNL_EXPR_META_KEY, NFT_META_MARK);
    nftnl_expr_set_u32(set, NFTNL_EXPR_META_SREG, NFT_REG_1);
  }
  add(rule, set);
}

void addSetConntrackMark(nftnl_rule* rule, const std::vector<std::uint8_t>& mark) {
  addSetMarkOf(rule, MarkOf::Connection, mark);
}
void addSetMark(nftnl_rule* rule, const std::vector<std::uint8_t>& mark) { addSetMarkOf(rule, MarkOf::Packet, mark); }

// Every choice of one value per match, in order: the first match's values
// vary slowest.
void expand(const std::vector<std::vector<Condition>>& choices, std::size_t at, std::vector<Condition>& picked,
            std::vector<std::vector<Condition>>& out) {
  if (at == choices.size()) {
    out.push_back(picked);
    return;
  }
  for (const Condition& c : choices[at]) {
    picked.push_back(c);
    expand(choices, at + 1, picked, out);
    picked.pop_back();
  }
}

std::uint32_t hookNumber(Hook hook) {
  switch (hook) {
    case Hook::Prerouting: return NF_INET_PRE_ROUTING;
    case Hook::Input: return NF_INET_LOCAL_IN;
    case Hook::Output: return NF_INET_LOCAL_OUT;
    case Hook::Forward: return NF_INET_FORWARD;
    case Hook::Postrouting: return NF_INET_POST_ROUTING;
  }
  return NF_INET_LOCAL_OUT;
}

// The element keys of an interval set as the kernel keeps them: each range
// opens at its network and closes where the next address starts, with a
// closing key at zero before a first range that does not start there.
SetPtr makeSet(const Set& value, const std::string& table, std::uint32_t id) {
  const std::uint32_t bytes = value.type == SetType::Ipv4Address ? 4 : 16;
  SetPtr set(nftnl_set_alloc());
  nftnl_set_set_u32(set.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
  nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, table.c_str());
  nftnl_set_set_str(set.get(), NFTNL_SET_NAME, value.name.c_str());
  nftnl_set_set_u32(set.get(), NFTNL_SET_ID, id);
  nftnl_set_set_u32(set.get(), NFTNL_SET_FLAGS, NFT_SET_INTERVAL);
  // The data types nft names ipv4_addr and ipv6_addr.
  nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, value.type == SetType::Ipv4Address ? 7 : 8);
  nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, bytes);

  auto element = [&](const std::array<std::uint8_t, 16>& key, bool end) {
    nftnl_set_elem* e = nftnl_set_elem_alloc();
    nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, key.data(), bytes);
    if (end) nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
    nftnl_set_elem_add(set.get(), e);
  };
  const Family family = value.type == SetType::Ipv4Address ? Family::V4 : Family::V6;
  std::vector<Prefix> ranges;
  for (const Prefix& p : value.elements) {
    if (p.family == family) ranges.push_back(p);
  }
  ranges = hostnet::Merged(std::move(ranges));
  std::array<std::uint8_t, 16> zero{};
  if (!ranges.empty() && ranges.front().bytes != zero) element(zero, true);
  for (const Prefix& p : ranges) {
    element(p.bytes, false);
    // The first address after the network: its last address plus one.
    std::array<std::uint8_t, 16> next = p.bytes;
    for (int bit = p.length; bit < static_cast<int>(bytes) * 8; ++bit) next[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    int i = static_cast<int>(bytes) - 1;
    while (i >= 0 && next[i] == 0xff) next[i--] = 0;
    if (i < 0) continue;  // the range runs to the last address
    ++next[i];
    element(next, true);
  }
  return set;
}

std::string hex(const void* data, std::uint32_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::uint32_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

int printExpr(nftnl_expr* e, void* out) {
  char buffer[1024];
  nftnl_expr_snprintf(buffer, sizeof buffer, e, NFTNL_OUTPUT_DEFAULT, 0);
  std::string& text = *static_cast<std::string*>(out);
  text += std::string(nftnl_expr_get_str(e, NFTNL_EXPR_NAME)) + "(" + buffer + ")";
  return 0;
}

int printElement(nftnl_set_elem* e, void* out) {
  std::uint32_t length = 0;
  const void* key = nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &length);
  std::uint32_t flags = 0;
  if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_FLAGS)) flags = nftnl_set_elem_get_u32(e, NFTNL_SET_ELEM_FLAGS);
  static_cast<std::vector<std::string>*>(out)->push_back((key ? hex(key, length) : std::string()) +
                                                         ((flags & NFT_SET_ELEM_INTERVAL_END) ? "/end" : ""));
  return 0;
}

}  // namespace

TablePtr MakeTable(const std::string& name, std::uint32_t flags) {
  TablePtr table(nftnl_table_alloc());
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
  nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, name.c_str());
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FLAGS, flags);
  return table;
}

Result<Objects> Translate(const Table& table, const std::string& name) {
  Objects out;
  std::uint32_t setId = 1;
  for (const Set& set : table.sets) out.sets.push_back(makeSet(set, name, setId++));
  for (const Chain& chain : table.chains) {
    const std::string chainNameText = ChainName(chain);
    const char* chainName = chainNameText.c_str();
    ChainPtr made(nftnl_chain_alloc());
    nftnl_chain_set_u32(made.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
    nftnl_chain_set_str(made.get(), NFTNL_CHAIN_TABLE, name.c_str());
    nftnl_chain_set_str(made.get(), NFTNL_CHAIN_NAME, chainName);
    nftnl_chain_set_str(made.get(), NFTNL_CHAIN_TYPE, ChainTypeName(chain.type));
    nftnl_chain_set_u32(made.get(), NFTNL_CHAIN_HOOKNUM, hookNumber(chain.hook));
    nftnl_chain_set_s32(made.get(), NFTNL_CHAIN_PRIO, ChainPriority(chain.type));
    nftnl_chain_set_u32(made.get(), NFTNL_CHAIN_POLICY, chain.policy == Verdict::Accept ? NF_ACCEPT : NF_DROP);
    out.chains.push_back(std::move(made));
    for (const Rule& rule : chain.rules) {
      std::vector<std::vector<Condition>> choices;
      for (const Match& m : rule.matches) {
        std::vector<Condition> values;
        if (!m.set.empty()) {
          const bool known = std::any_of(table.sets.begin(), table.sets.end(),
                                         [&](const Set& s) { return s.name == m.set; });
          if (!known) return {{}, Error::InvalidInput("a rule names the unknown set " + m.set)};
          values.push_back({m.field, {}, m.set});
        }
        for (const std::string& v : m.values) {
          Result<Operand> op = operandOf(m.field, infoOf(m.field), v);
          if (!op.err.ok()) return {{}, op.err};
          // Flags: one test of all the bits, any of which will do.
          if (op.value.anyBit && !values.empty()) {
            for (std::size_t i = 0; i < op.value.mask.size(); ++i) values.back().operand.mask[i] |= op.value.mask[i];
            continue;
          }
          values.push_back({m.field, std::move(op.value), {}});
        }
        // A match with nothing to match can match no packet.
        if (values.empty()) return {{}, Error::InvalidInput("a match has no value")};
        choices.push_back(std::move(values));
      }
      std::vector<std::vector<Condition>> expanded;
      std::vector<Condition> picked;
      expand(choices, 0, picked, expanded);
      for (const std::vector<Condition>& conditions : expanded) {
        RulePtr r(nftnl_rule_alloc());
        nftnl_rule_set_u32(r.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
        nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, name.c_str());
        nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, chainName);
        for (const Condition& c : conditions) addCondition(r.get(), c);
        if (!rule.setMark.empty()) {
          Result<Operand> mark = operandOf(Field::Mark, infoOf(Field::Mark), rule.setMark);
          if (!mark.err.ok()) return {{}, mark.err};
          addSetMark(r.get(), mark.value.data);
        }
        if (!rule.setConntrackMark.empty()) {
          Result<Operand> mark = operandOf(Field::ConntrackMark, infoOf(Field::ConntrackMark), rule.setConntrackMark);
          if (!mark.err.ok()) return {{}, mark.err};
          addSetConntrackMark(r.get(), mark.value.data);
        }
        addVerdict(r.get(), rule.verdict);
        out.rules.push_back(std::move(r));
      }
    }
  }
  return {std::move(out), {}};
}

SetPtr FreshSet(nftnl_set* listed, const std::string& table, std::uint32_t id) {
  SetPtr set(nftnl_set_alloc());
  nftnl_set_set_u32(set.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
  nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, table.c_str());
  nftnl_set_set_str(set.get(), NFTNL_SET_NAME, nftnl_set_get_str(listed, NFTNL_SET_NAME));
  for (std::uint16_t attr : {NFTNL_SET_FLAGS, NFTNL_SET_KEY_TYPE, NFTNL_SET_KEY_LEN}) {
    if (nftnl_set_is_set(listed, attr)) nftnl_set_set_u32(set.get(), attr, nftnl_set_get_u32(listed, attr));
  }
  nftnl_set_set_u32(set.get(), NFTNL_SET_ID, id);
  nftnl_set_elem_foreach(
      listed,
      [](nftnl_set_elem* e, void* to) {
        nftnl_set_elem* copy = nftnl_set_elem_alloc();
        std::uint32_t length = 0;
        const void* key = nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &length);
        if (key) nftnl_set_elem_set(copy, NFTNL_SET_ELEM_KEY, key, length);
        if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_FLAGS)) {
          nftnl_set_elem_set_u32(copy, NFTNL_SET_ELEM_FLAGS, nftnl_set_elem_get_u32(e, NFTNL_SET_ELEM_FLAGS));
        }
        nftnl_set_elem_add(static_cast<nftnl_set*>(to), copy);
        return 0;
      },
      set.get());
  return set;
}

ChainPtr FreshChain(nftnl_chain* listed, const std::string& table) {
  ChainPtr chain(nftnl_chain_alloc());
  nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
  nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TABLE, table.c_str());
  for (std::uint16_t attr : {NFTNL_CHAIN_NAME, NFTNL_CHAIN_TYPE}) {
    if (nftnl_chain_is_set(listed, attr)) nftnl_chain_set_str(chain.get(), attr, nftnl_chain_get_str(listed, attr));
  }
  for (std::uint16_t attr : {NFTNL_CHAIN_HOOKNUM, NFTNL_CHAIN_POLICY}) {
    if (nftnl_chain_is_set(listed, attr)) nftnl_chain_set_u32(chain.get(), attr, nftnl_chain_get_u32(listed, attr));
  }
  if (nftnl_chain_is_set(listed, NFTNL_CHAIN_PRIO)) {
    nftnl_chain_set_s32(chain.get(), NFTNL_CHAIN_PRIO, nftnl_chain_get_s32(listed, NFTNL_CHAIN_PRIO));
  }
  return chain;
}

std::string ChainKey(nftnl_chain* chain) {
  auto u32 = [&](std::uint16_t attr) {
    return nftnl_chain_is_set(chain, attr) ? std::to_string(nftnl_chain_get_u32(chain, attr)) : std::string("-");
  };
  const char* type = nftnl_chain_is_set(chain, NFTNL_CHAIN_TYPE) ? nftnl_chain_get_str(chain, NFTNL_CHAIN_TYPE) : "-";
  const std::string prio = nftnl_chain_is_set(chain, NFTNL_CHAIN_PRIO)
                               ? std::to_string(nftnl_chain_get_s32(chain, NFTNL_CHAIN_PRIO))
                               : std::string("-");
  return std::string("chain ") + nftnl_chain_get_str(chain, NFTNL_CHAIN_NAME) + " " + type + " hook " +
         u32(NFTNL_CHAIN_HOOKNUM) + " prio " + prio + " policy " + u32(NFTNL_CHAIN_POLICY);
}

std::string RuleKey(nftnl_rule* rule) {
  std::string text = std::string("rule ") + nftnl_rule_get_str(rule, NFTNL_RULE_CHAIN) + " ";
  nftnl_expr_foreach(rule, printExpr, &text);
  return text;
}

std::string SetKey(nftnl_set* set) {
  auto u32 = [&](std::uint16_t attr) {
    return nftnl_set_is_set(set, attr) ? std::to_string(nftnl_set_get_u32(set, attr)) : std::string("-");
  };
  std::string text = std::string("set ") + nftnl_set_get_str(set, NFTNL_SET_NAME) + " key " + u32(NFTNL_SET_KEY_TYPE) +
                     "/" + u32(NFTNL_SET_KEY_LEN) + " flags " + u32(NFTNL_SET_FLAGS) + ":";
  // The kernel lists the elements in an order of its own.
  std::vector<std::string> elements;
  nftnl_set_elem_foreach(set, printElement, &elements);
  std::sort(elements.begin(), elements.end());
  for (const std::string& e : elements) text += " " + e;
  return text;
}

std::string TableKey(const std::vector<std::string>& sets, const std::vector<std::string>& chains,
                     const std::vector<std::string>& rules) {
  std::vector<std::string> s = sets, c = chains;
  std::sort(s.begin(), s.end());
  std::sort(c.begin(), c.end());
  // Rules keep their order within a chain; the chains' order is the
  // kernel's to choose.
  std::vector<std::string> r = rules;
  std::stable_sort(r.begin(), r.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.find(' ', 5)) < b.substr(0, b.find(' ', 5));
  });
  std::string key;
  for (const auto* part : {&s, &c, &r}) {
    for (const std::string& line : *part) key += line + "\n";
  }
  return key;
}

std::string TableKey(const Objects& objects) {
  std::vector<std::string> sets, chains, rules;
  for (const SetPtr& s : objects.sets) sets.push_back(SetKey(s.get()));
  for (const ChainPtr& c : objects.chains) chains.push_back(ChainKey(c.get()));
  for (const RulePtr& r : objects.rules) rules.push_back(RuleKey(r.get()));
  return TableKey(sets, chains, rules);
}

}  // namespace quellor::killswitch::nf
