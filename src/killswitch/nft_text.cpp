#include "killswitch/nft_text.h"

#include <cstdio>

namespace quellor::killswitch {
namespace {

const char* fieldWords(Field field) {
  switch (field) {
    case Field::InInterface: return "iifname";
    case Field::OutInterface: return "oifname";
    case Field::Ip4Source: return "ip saddr";
    case Field::Ip4Destination: return "ip daddr";
    case Field::Ip6Source: return "ip6 saddr";
    case Field::Ip6Destination: return "ip6 daddr";
    case Field::UdpSourcePort: return "udp sport";
    case Field::UdpDestinationPort: return "udp dport";
    case Field::TcpSourcePort: return "tcp sport";
    case Field::TcpDestinationPort: return "tcp dport";
    case Field::DestinationPort: return "th dport";
    case Field::L4Protocol: return "meta l4proto";
    case Field::SocketUser: return "meta skuid";
    case Field::Icmpv6Type: return "icmpv6 type";
    case Field::Ip6HopLimit: return "ip6 hoplimit";
    case Field::ConntrackDirection: return "ct direction";
    case Field::NetfilterFamily: return "meta nfproto";
    case Field::Mark: return "meta mark";
    case Field::ConntrackMark: return "ct mark";
    case Field::ConntrackState: return "ct state";
    case Field::SocketCgroup: return "socket cgroupv2";
  }
  return "";
}

// Items as nft lists them in a set: comma-separated, in the given order
// (which must be nft's: ascending).
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// An interface name is a string to nft; every other value a word.
std::string value(Field field, const std::string& v) {
  const bool quoted = field == Field::InInterface || field == Field::OutInterface;
  return quoted ? "\"" + v + "\"" : v;
}

// A socket's cgroup as nft lists it: the level, then the path (nft
// resolves it below /sys/fs/cgroup); one value, which the table builds.
std::string cgroupMatchText(const Match& m) {
  CgroupRef cgroup;
  if (m.values.size() != 1 || !CgroupFromText(m.values.front(), cgroup)) return "socket cgroupv2 level 0 \"\"";
  return "socket cgroupv2 level " + std::to_string(cgroup.level) + " \"" + cgroup.path + "\"";
}

// A match as nft lists it: a set by name, one value bare, more in braces.
std::string matchText(const Match& m) {
  if (m.field == Field::SocketCgroup) return cgroupMatchText(m);
  std::string out = std::string(fieldWords(m.field)) + " ";
  if (!m.set.empty()) return out + "@" + m.set;
  if (m.values.size() == 1) return out + value(m.field, m.values.front());
  // States are flags: nft lists any of several joined by commas.
  if (m.field == Field::ConntrackState) {
    std::string flags;
    for (const std::string& v : m.values) flags += (flags.empty() ? "" : ",") + v;
    return out + flags;
  }
  std::vector<std::string> values;
  for (const std::string& v : m.values) values.push_back(value(m.field, v));
  return out + "{ " + listed(values) + " }";
}

const char* verdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::Accept: return "accept";
    case Verdict::Drop: return "drop";
    case Verdict::Continue: return "";
    case Verdict::Masquerade: return "masquerade";
  }
  return "";
}

}  // namespace

std::string MarkText(std::uint32_t mark) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", mark);
  return text;
}

const char* HookName(Hook hook) {
  switch (hook) {
    case Hook::Prerouting: return "prerouting";
    case Hook::Input: return "input";
    case Hook::Output: return "output";
    case Hook::Forward: return "forward";
    case Hook::Postrouting: return "postrouting";
  }
  return "";
}

std::string NftText(const Table& table) {
  std::string body;
  for (const Set& set : table.sets) {
    body += "\tset " + set.name + " {\n\t\ttype " +
            (set.type == SetType::Ipv4Address ? "ipv4_addr" : "ipv6_addr") + "\n\t\tflags interval\n";
    if (!set.elements.empty()) {
      std::vector<std::string> members;
      for (const hostnet::Prefix& p : set.elements) members.push_back(p.Text());
      body += "\t\telements = { " + listed(members) + " }\n";
    }
    body += "\t}\n";
  }
  for (const Chain& chain : table.chains) {
    const std::string hook = HookName(chain.hook);
    body += "\tchain " + ChainName(chain) + " {\n\t\ttype " + ChainTypeName(chain.type) + " hook " + hook +
            " priority " + ChainPriorityName(chain.type) + "; policy " + verdictWord(chain.policy) + ";\n";
    for (const Rule& rule : chain.rules) {
      std::string line;
      for (const Match& m : rule.matches) line += matchText(m) + " ";
      if (!rule.setMark.empty()) line += "meta mark set " + rule.setMark + " ";
      if (!rule.setConntrackMark.empty()) line += "ct mark set " + rule.setConntrackMark + " ";
      line += verdictWord(rule.verdict);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      body += "\t\t" + line + "\n";
    }
    body += "\t}\n";
  }
  const std::string name = std::string(kTableFamily) + " " + kTableName;
  return "# The firewall rules of quellorservice, loaded with nft -f. The table is\n"
         "# created if missing and deleted first, so loading replaces it whole.\n"
         "table " + name + "\n"
         "delete table " + name + "\n"
         "table " + name + " {\n" + body + "}\n";
}

std::string Normalised(std::string_view text) {
  const std::string start = std::string("table ") + kTableFamily + " " + kTableName + " {";
  const std::size_t at = text.find(start);
  if (at == std::string_view::npos) return {};
  std::string out;
  bool comment = false;
  bool blank = false;
  for (char c : text.substr(at)) {
    if (c == '\n') comment = false;
    if (comment) continue;
    if (c == '#') {
      comment = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace quellor::killswitch
