// The rulesets as exact text, one row per (settings, protocol, address
// family), and the values that never reach a ruleset.
#include "killswitch/ruleset.h"

#include <gtest/gtest.h>

#include "killswitch/nft_text.h"

namespace quellor::killswitch {
namespace {

hostnet::Prefix P(const char* text) { return hostnet::Prefix::Parse(text).value; }

// What every row is made for: a LAN numbered outside the private ranges
// beside one inside them, a DHCP server, root and the OpenVPN user.
const Host kHost{
    .lan = {P("203.0.113.0/24"), P("192.168.1.0/24"), P("2001:db8:1::/64")},
    .dhcpServers = {P("192.168.1.1")},
    .tunnelUsers = {102, 0},
};

const Passage kOpenVpn160{"198.51.100.4", Transport::Udp, 1194, false, "quellor*"};
const Passage kOpenVpn256V6{"2001:DB8::7", Transport::Tcp, 443, false, "quellor*"};
const Passage kPptp{"198.51.100.4", Transport::Tcp, 1723, true, "ppp*"};
const Passage kScintraV6{"2001:db8::7", Transport::Tcp, 443, false, "quellor*"};

// Wraps a body of sets and chains in the text common to all rows. The first bare table line makes
// sure the delete below it has something to delete, even on a first load. nft applies a file as
// one transaction, so there is no moment between the delete and the new table in which no rules
// hold.
std::string table(const std::string& body) {
  return "# The firewall rules of quellorservice, loaded with nft -f. The table is\n"
         "# created if missing and deleted first, so loading replaces it whole.\n"
         "table inet quellor\n"
         "delete table inet quellor\n"
         "table inet quellor {\n" +
         body + "}\n";
}

// A macro rather than a constant, so that it joins the string literals around it. It brings its
// own newline, and the two tabs come from the place of use. IPv6 cannot find routers or neighbours
// without these messages. Routers lower the hop limit, so a packet that still has 255 was sent on
// the local link.
#define ND                                                                                                      \
  "icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } " \
  "ip6 hoplimit 255 accept\n"

constexpr const char* kLanSets =
    "\tset lan4 {\n"
    "\t\ttype ipv4_addr\n"
    "\t\tflags interval\n"
    "\t\telements = { 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 203.0.113.0/24, 224.0.0.0/24, "
    "239.255.255.250 }\n"
    "\t}\n"
    "\tset lan6 {\n"
    "\t\ttype ipv6_addr\n"
    "\t\tflags interval\n"
    "\t\telements = { 2001:db8:1::/64, fc00::/7, fe80::/10, ff02::/16 }\n"
    "\t}\n";

struct Row {
  const char* name;
  // With block set, the chains have policy drop, there is an input chain, and whatever may pass is
  // listed. Without it the policy is accept, there is no input chain, and only DNS and, if the
  // tunnel lacks it, IPv6 are stopped outside the tunnel. Allowing the LAN adds address sets only
  // where something would otherwise drop that traffic: both families for the kill switch, IPv6
  // alone for the leak guard, and none once the tunnel carries IPv6.
  Settings settings;
  // Supplies the server's address, protocol and port, and the device pattern. Outgoing packets to
  // the server must also belong to one of the tunnel users, written in ascending order as { 0, 102
  // } although kHost lists 102 first. Other programs therefore cannot reach the server around the
  // tunnel under the kill switch. The input rule has no such check and matches on the server's
  // address and source port.
  Passage passage;
  std::string expected;
};

std::vector<Row> Rows() {
  return {
      {"kill switch, LAN blocked, openvpn160, IPv4",
       {.block = true},
       kOpenVpn160,
       table("\tchain input {\n"
             "\t\ttype filter hook input priority filter; policy drop;\n"
             "\t\tiifname \"lo\" accept\n"
             "\t\tiifname \"quellor*\" accept\n"
             "\t\tip saddr 198.51.100.4 udp sport 1194 accept\n"
             "\t\tct mark 0x4c415459 ct state established,related accept\n"
             "\t\tudp sport 67 udp dport 68 accept\n"
             "\t\tip6 saddr fe80::/10 udp sport 547 udp dport 546 accept\n"
             "\t\t" ND
             "\t}\n"
             "\tchain output {\n"
             "\t\ttype filter hook output priority filter; policy drop;\n"
             "\t\toifname \"lo\" accept\n"
             "\t\toifname \"quellor*\" accept\n"
             "\t\tip daddr 198.51.100.4 udp dport 1194 meta skuid { 0, 102 } accept\n"
             "\t\tmeta mark 0x4c415459 ct mark set 0x4c415459 accept\n"
             "\t\tip daddr { 192.168.1.1, 255.255.255.255 } udp sport 68 udp dport 67 accept\n"
             "\t\tip6 daddr { fe80::/10, ff02::1:2 } udp sport 546 udp dport 547 accept\n"
             "\t\t" ND
             "\t}\n"
             "\tchain forward {\n"
             "\t\ttype filter hook forward priority filter; policy drop;\n"
             "\t\toifname \"quellor*\" accept\n"
             "\t\tiifname \"quellor*\" ct direction reply accept\n"
             "\t}\n")},
      {"kill switch, LAN allowed, openvpn256, IPv6",
       {.block = true, .lan = LanAccess::Allow},
       kOpenVpn256V6,
       table(kLanSets +
             std::string("\tchain input {\n"
                         "\t\ttype filter hook input priority filter; policy drop;\n"
                         "\t\tiifname \"lo\" accept\n"
                         "\t\tiifname \"quellor*\" accept\n"
                         "\t\tip6 saddr 2001:db8::7 tcp sport 443 accept\n"
                         "\t\tct mark 0x4c415459 ct state established,related accept\n"
                         "\t\tudp sport 67 udp dport 68 accept\n"
                         "\t\tip6 saddr fe80::/10 udp sport 547 udp dport 546 accept\n"
                         "\t\t" ND
                         "\t\tip saddr @lan4 accept\n"
                         "\t\tip6 saddr @lan6 accept\n"
                         "\t}\n"
                         "\tchain output {\n"
                         "\t\ttype filter hook output priority filter; policy drop;\n"
                         "\t\toifname \"lo\" accept\n"
                         "\t\toifname \"quellor*\" accept\n"
                         "\t\tip6 daddr 2001:db8::7 tcp dport 443 meta skuid { 0, 102 } accept\n"
                         "\t\tmeta mark 0x4c415459 ct mark set 0x4c415459 accept\n"
                         "\t\tip daddr { 192.168.1.1, 255.255.255.255 } udp sport 68 udp dport 67 accept\n"
                         "\t\tip6 daddr { fe80::/10, ff02::1:2 } udp sport 546 udp dport 547 accept\n"
                         "\t\t" ND
                         "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
                         "\t\tip daddr @lan4 accept\n"
                         "\t\tip6 daddr @lan6 accept\n"
                         "\t}\n"
                         "\tchain forward {\n"
                         "\t\ttype filter hook forward priority filter; policy drop;\n"
                         "\t\toifname \"quellor*\" accept\n"
                         "\t\tiifname \"quellor*\" ct direction reply accept\n"
                         "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
                         "\t\tip daddr @lan4 accept\n"
                         "\t\tip6 daddr @lan6 accept\n"
                         "\t}\n"))},
      {"kill switch, LAN blocked, pptp, IPv4",
       {.block = true},
       kPptp,
       table("\tchain input {\n"
             "\t\ttype filter hook input priority filter; policy drop;\n"
             "\t\tiifname \"lo\" accept\n"
             "\t\tiifname \"ppp*\" accept\n"
             "\t\tip saddr 198.51.100.4 tcp sport 1723 accept\n"
             "\t\tip saddr 198.51.100.4 meta l4proto gre accept\n"
             "\t\tct mark 0x4c415459 ct state established,related accept\n"
             "\t\tudp sport 67 udp dport 68 accept\n"
             "\t\tip6 saddr fe80::/10 udp sport 547 udp dport 546 accept\n"
             "\t\t" ND
             "\t}\n"
             "\tchain output {\n"
             "\t\ttype filter hook output priority filter; policy drop;\n"
             "\t\toifname \"lo\" accept\n"
             "\t\toifname \"ppp*\" accept\n"
             "\t\tip daddr 198.51.100.4 tcp dport 1723 meta skuid { 0, 102 } accept\n"
             "\t\tip daddr 198.51.100.4 meta l4proto gre meta skuid { 0, 102 } accept\n"
             "\t\tmeta mark 0x4c415459 ct mark set 0x4c415459 accept\n"
             "\t\tip daddr { 192.168.1.1, 255.255.255.255 } udp sport 68 udp dport 67 accept\n"
             "\t\tip6 daddr { fe80::/10, ff02::1:2 } udp sport 546 udp dport 547 accept\n"
             "\t\t" ND
             "\t}\n"
             "\tchain forward {\n"
             "\t\ttype filter hook forward priority filter; policy drop;\n"
             "\t\toifname \"ppp*\" accept\n"
             "\t\tiifname \"ppp*\" ct direction reply accept\n"
             "\t}\n")},
      {"leak guard, LAN blocked, openvpn160, IPv4",
       {},
       kOpenVpn160,
       table("\tchain output {\n"
             "\t\ttype filter hook output priority filter; policy accept;\n"
             "\t\toifname \"lo\" accept\n"
             "\t\toifname \"quellor*\" accept\n"
             "\t\tip daddr 198.51.100.4 udp dport 1194 meta skuid { 0, 102 } accept\n"
             "\t\tmeta mark 0x4c415459 ct mark set 0x4c415459 accept\n"
             "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
             "\t\t" ND
             "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n"
             "\t\tmeta nfproto ipv6 drop\n"
             "\t}\n"
             "\tchain forward {\n"
             "\t\ttype filter hook forward priority filter; policy accept;\n"
             "\t\toifname \"quellor*\" accept\n"
             "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
             "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n"
             "\t\tmeta nfproto ipv6 drop\n"
             "\t}\n")},
      {"leak guard, LAN allowed, scintra, IPv6",
       {.lan = LanAccess::Allow},
       kScintraV6,
       table("\tset lan6 {\n"
             "\t\ttype ipv6_addr\n"
             "\t\tflags interval\n"
             "\t\telements = { 2001:db8:1::/64, fc00::/7, fe80::/10, ff02::/16 }\n"
             "\t}\n"
             "\tchain output {\n"
             "\t\ttype filter hook output priority filter; policy accept;\n"
             "\t\toifname \"lo\" accept\n"
             "\t\toifname \"quellor*\" accept\n"
             "\t\tip6 daddr 2001:db8::7 tcp dport 443 meta skuid { 0, 102 } accept\n"
             "\t\tmeta mark 0x4c415459 ct mark set 0x4c415459 accept\n"
             "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
             "\t\t" ND
             "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n"
             "\t\tip6 daddr @lan6 accept\n"
             "\t\tmeta nfproto ipv6 drop\n"
             "\t}\n"
             "\tchain forward {\n"
             "\t\ttype filter hook forward priority filter; policy accept;\n"
             "\t\toifname \"quellor*\" accept\n"
             "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
             "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n"
             "\t\tip6 daddr @lan6 accept\n"
             "\t\tmeta nfproto ipv6 drop\n"
             "\t}\n")},
      {"kill switch, LAN allowed, name servers of the user's choice, one on the LAN",
       {.block = true, .lan = LanAccess::Allow, .dns = {P("9.9.9.9"), P("2620:fe::fe"), P("192.168.1.53")}},
       kOpenVpn160,
       table("\tset lan4 {\n"
             "\t\ttype ipv4_addr\n"
             "\t\tflags interval\n"
             "\t\telements = { 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 203.0.113.0/24, 224.0.0.0/24, 239.255.255.250 }\n"
             "\t}\n"
             "\tset lan6 {\n"
             "\t\ttype ipv6_addr\n"
             "\t\tflags interval\n"
             "\t\telements = { 2001:db8:1::/64, fc00::/7, fe80::/10, ff02::/16 }\n"
             "\t}\n"
             "\tchain input {\n"
             "\t\ttype filter hook input priority filter; policy drop;\n"
             "\t\tiifname \"lo\" accept\n"
             "\t\tiifname \"quellor*\" accept\n"
             "\t\tip saddr 198.51.100.4 udp sport 1194 accept\n"
             "\t\tct mark 0x4c415459 ct state established,related accept\n"
             "\t\tudp sport 67 udp dport 68 accept\n"
             "\t\tip6 saddr fe80::/10 udp sport 547 udp dport 546 accept\n"
             "\t\t" ND
             "\t\tip saddr @lan4 accept\n"
             "\t\tip6 saddr @lan6 accept\n"
             "\t}\n"
             "\tchain output {\n"
             "\t\ttype filter hook output priority filter; policy drop;\n"
             "\t\toifname \"lo\" accept\n"
             "\t\toifname \"quellor*\" ip daddr 9.9.9.9 meta l4proto { tcp, udp } th dport 53 accept\n"
             "\t\toifname \"quellor*\" ip6 daddr 2620:fe::fe meta l4proto { tcp, udp } th dport 53 accept\n"
             "\t\tip daddr 192.168.1.53 meta l4proto { tcp, udp } th dport 53 accept\n"
             "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
             "\t\toifname \"quellor*\" accept\n"
             "\t\tip daddr 198.51.100.4 udp dport 1194 meta skuid { 0, 102 } accept\n"
             "\t\tmeta mark 0x4c415459 ct mark set 0x4c415459 accept\n"
             "\t\tip daddr { 192.168.1.1, 255.255.255.255 } udp sport 68 udp dport 67 accept\n"
             "\t\tip6 daddr { fe80::/10, ff02::1:2 } udp sport 546 udp dport 547 accept\n"
             "\t\t" ND
             "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
             "\t\tip daddr @lan4 accept\n"
             "\t\tip6 daddr @lan6 accept\n"
             "\t}\n"
             "\tchain forward {\n"
             "\t\ttype filter hook forward priority filter; policy drop;\n"
             "\t\toifname \"quellor*\" ip daddr 9.9.9.9 meta l4proto { tcp, udp } th dport 53 accept\n"
             "\t\toifname \"quellor*\" ip6 daddr 2620:fe::fe meta l4proto { tcp, udp } th dport 53 accept\n"
             "\t\tip daddr 192.168.1.53 meta l4proto { tcp, udp } th dport 53 accept\n"
             "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
             "\t\toifname \"quellor*\" accept\n"
             "\t\tiifname \"quellor*\" ct direction reply accept\n"
             "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
             "\t\tip daddr @lan4 accept\n"
             "\t\tip6 daddr @lan6 accept\n"
             "\t}\n")},
      {"leak guard, LAN blocked, name servers of the user's choice, one in the LAN's ranges",
       {.dns = {P("9.9.9.9"), P("192.168.1.53")}},
       kOpenVpn160,
       table("\tchain output {\n"
             "\t\ttype filter hook output priority filter; policy accept;\n"
             "\t\toifname \"lo\" accept\n"
             "\t\toifname \"quellor*\" ip daddr { 9.9.9.9, 192.168.1.53 } meta l4proto { tcp, udp } th dport 53 accept\n"
             "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
             "\t\toifname \"quellor*\" accept\n"
             "\t\tip daddr 198.51.100.4 udp dport 1194 meta skuid { 0, 102 } accept\n"
             "\t\tmeta mark 0x4c415459 ct mark set 0x4c415459 accept\n"
             "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
             "\t\t" ND
             "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n"
             "\t\tmeta nfproto ipv6 drop\n"
             "\t}\n"
             "\tchain forward {\n"
             "\t\ttype filter hook forward priority filter; policy accept;\n"
             "\t\toifname \"quellor*\" ip daddr { 9.9.9.9, 192.168.1.53 } meta l4proto { tcp, udp } th dport 53 accept\n"
             "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
             "\t\toifname \"quellor*\" accept\n"
             "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
             "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n"
             "\t\tmeta nfproto ipv6 drop\n"
             "\t}\n")},
  };
}

TEST(RulesetTest, IsExactlyThisTextForEachRow) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const Result<Table> rules = Ruleset(row.settings, row.passage, kHost);
    ASSERT_TRUE(rules.err.ok()) << rules.err.message();
    EXPECT_EQ(NftText(rules.value), row.expected);
  }
}

TEST(RulesetTest, NothingButParsedValuesReachesIt) {
  const Passage ok = kOpenVpn160;
  struct Case {
    const char* name;
    Passage passage;
    Host host;
  };
  auto with = [&](auto change) {
    Passage p = ok;
    change(p);
    return p;
  };
  Host v6Dhcp = kHost;
  v6Dhcp.dhcpServers = {P("fe80::1")};
  Host dhcpNetwork = kHost;
  dhcpNetwork.dhcpServers = {P("192.168.1.0/24")};
  const Case refused[] = {
      {"host name", with([](Passage& p) { p.serverAddress = "vpn.example"; }), kHost},
      {"address with words after it", with([](Passage& p) { p.serverAddress = "198.51.100.4 accept; flush ruleset"; }),
       kHost},
      {"a network for an address", with([](Passage& p) { p.serverAddress = "198.51.100.0/24"; }), kHost},
      {"empty address", with([](Passage& p) { p.serverAddress = ""; }), kHost},
      {"device with a quote", with([](Passage& p) { p.devicePattern = "tun\" accept"; }), kHost},
      {"bare wildcard", with([](Passage& p) { p.devicePattern = "*"; }), kHost},
      {"device name too long", with([](Passage& p) { p.devicePattern = "abcdefghijklmnop*"; }), kHost},
      {"port zero", with([](Passage& p) { p.port = 0; }), kHost},
      {"port too large", with([](Passage& p) { p.port = 65536; }), kHost},
      {"nobody carries the tunnel", ok, {.lan = kHost.lan}},
      {"an IPv6 DHCP server", ok, v6Dhcp},
      {"a network as DHCP server", ok, dhcpNetwork},
  };
  for (const Case& c : refused) {
    for (const Settings& settings : {Settings{.block = true}, Settings{}}) {
      EXPECT_TRUE(Ruleset(settings, c.passage, c.host).err.IsInvalidInput()) << c.name;
    }
  }
  for (const Settings& settings : {Settings{.block = true, .dns = {P("9.9.9.0/24")}}, Settings{.dns = {P("::/0")}}}) {
    EXPECT_TRUE(Ruleset(settings, ok, kHost).err.IsInvalidInput()) << "a network as name server";
  }
}

// Two remote logins from the LAN of kHost, one of each family.
const AdmittedSession kSsh4{P("192.168.1.5"), 22, P("192.168.1.20"), 50122};
const AdmittedSession kSsh6{P("2001:db8:1::5"), 2222, P("2001:db8:1::20"), 50200};

// Lockdown's table: no tunnel, the account API's marked exchange only to
// its addresses and port, the LAN only when allowed.
TEST(LockdownRulesetTest, IsExactlyThisTextForEachRow) {
  Host withApi = kHost;
  withApi.accountApi = {P("192.0.2.10"), P("2001:db8::10")};
  withApi.accountApiPort = 8443;
  Host withSession = kHost;
  withSession.sessions = {kSsh4, kSsh6};
  const std::string input =
      "\tchain input {\n"
      "\t\ttype filter hook input priority filter; policy drop;\n"
      "\t\tiifname \"lo\" accept\n"
      "\t\tct mark 0x4c415459 ct state established,related accept\n"
      "\t\tct mark 0x41434354 ct state established,related accept\n"
      "\t\tudp sport 67 udp dport 68 accept\n"
      "\t\tip6 saddr fe80::/10 udp sport 547 udp dport 546 accept\n"
      "\t\t" ND;
  const std::string outputHead =
      "\tchain output {\n"
      "\t\ttype filter hook output priority filter; policy drop;\n"
      "\t\toifname \"lo\" accept\n"
      "\t\tmeta mark 0x4c415459 ct mark set 0x4c415459 accept\n";
  const std::string outputTail =
      "\t\tip daddr { 192.168.1.1, 255.255.255.255 } udp sport 68 udp dport 67 accept\n"
      "\t\tip6 daddr { fe80::/10, ff02::1:2 } udp sport 546 udp dport 547 accept\n"
      "\t\t" ND;
  const struct {
    const char* name;
    Settings settings;
    Host host;
    std::string expected;
  } rows[] = {
      {"LAN blocked, the API at an IPv4 and an IPv6 address",
       {},
       withApi,
       table(input + "\t}\n" + outputHead +
             "\t\tmeta mark 0x41434354 ip daddr 192.0.2.10 tcp dport 8443 ct mark set 0x41434354 accept\n"
             "\t\tmeta mark 0x41434354 ip6 daddr 2001:db8::10 tcp dport 8443 ct mark set 0x41434354 accept\n" +
             outputTail + "\t}\n" +
             "\tchain forward {\n"
             "\t\ttype filter hook forward priority filter; policy drop;\n"
             "\t}\n")},
      {"LAN allowed, the API not known",
       {.lan = LanAccess::Allow},
       kHost,
       table(kLanSets + input +
             "\t\tip saddr @lan4 accept\n"
             "\t\tip6 saddr @lan6 accept\n"
             "\t}\n" +
             outputHead + outputTail +
             "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
             "\t\tip daddr @lan4 accept\n"
             "\t\tip6 daddr @lan6 accept\n"
             "\t}\n"
             "\tchain forward {\n"
             "\t\ttype filter hook forward priority filter; policy drop;\n"
             "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
             "\t\tip daddr @lan4 accept\n"
             "\t\tip6 daddr @lan6 accept\n"
             "\t}\n")},
      {"LAN blocked, an SSH session from the LAN admitted",
       {},
       withSession,
       table("\tchain input {\n"
             "\t\ttype filter hook input priority filter; policy drop;\n"
             "\t\tiifname \"lo\" accept\n"
             "\t\tip saddr 192.168.1.20 tcp sport 50122 ip daddr 192.168.1.5 tcp dport 22 accept\n"
             "\t\tip6 saddr 2001:db8:1::20 tcp sport 50200 ip6 daddr 2001:db8:1::5 tcp dport 2222 accept\n"
             "\t\tct mark 0x4c415459 ct state established,related accept\n"
             "\t\tct mark 0x41434354 ct state established,related accept\n"
             "\t\tudp sport 67 udp dport 68 accept\n"
             "\t\tip6 saddr fe80::/10 udp sport 547 udp dport 546 accept\n"
             "\t\t" ND "\t}\n"
             "\tchain output {\n"
             "\t\ttype filter hook output priority filter; policy drop;\n"
             "\t\toifname \"lo\" accept\n"
             "\t\tip saddr 192.168.1.5 tcp sport 22 ip daddr 192.168.1.20 tcp dport 50122 accept\n"
             "\t\tip6 saddr 2001:db8:1::5 tcp sport 2222 ip6 daddr 2001:db8:1::20 tcp dport 50200 accept\n"
             "\t\tmeta mark 0x4c415459 ct mark set 0x4c415459 accept\n" +
             outputTail + "\t}\n" +
             "\tchain forward {\n"
             "\t\ttype filter hook forward priority filter; policy drop;\n"
             "\t}\n")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<Table> rules = LockdownRuleset(row.settings, row.host);
    ASSERT_TRUE(rules.err.ok()) << rules.err.message();
    EXPECT_EQ(NftText(rules.value), row.expected);
  }
}

TEST(LockdownRulesetTest, RefusesWhatIsNoAddressOrPort) {
  Host network = kHost;
  network.accountApi = {P("192.0.2.0/24")};
  network.accountApiPort = 443;
  Host noPort = kHost;
  noPort.accountApi = {P("192.0.2.10")};
  Host v6Dhcp = kHost;
  v6Dhcp.dhcpServers = {P("fe80::1")};
  for (const Host& host : {network, noPort, v6Dhcp}) {
    EXPECT_TRUE(LockdownRuleset({}, host).err.IsInvalidInput());
  }
}

// The kill switch and the leak guard: the session's two rules come right
// after loopback's (input and output for the kill switch, output alone for
// the guard, which blocks nothing coming in), and nothing else changes.
TEST(RulesetTest, AnAdmittedSessionPassesRightAfterLoopback) {
  Host withSession = kHost;
  withSession.sessions = {kSsh4};
  const std::string in =
      "\t\tiifname \"lo\" accept\n"
      "\t\tip saddr 192.168.1.20 tcp sport 50122 ip daddr 192.168.1.5 tcp dport 22 accept\n";
  const std::string out =
      "\t\toifname \"lo\" accept\n"
      "\t\tip saddr 192.168.1.5 tcp sport 22 ip daddr 192.168.1.20 tcp dport 50122 accept\n";
  for (const Settings& settings :
       {Settings{.block = true}, Settings{.block = true, .lan = LanAccess::Allow, .dns = {P("9.9.9.9")}}, Settings{}}) {
    SCOPED_TRACE(::testing::Message() << "block " << settings.block << ", LAN " << (settings.lan == LanAccess::Allow));
    const Result<Table> plain = Ruleset(settings, kOpenVpn160, kHost);
    const Result<Table> admitted = Ruleset(settings, kOpenVpn160, withSession);
    ASSERT_TRUE(plain.err.ok() && admitted.err.ok());
    std::string expected = NftText(plain.value);
    if (settings.block) {
      const std::size_t at = expected.find("\t\tiifname \"lo\" accept\n");
      ASSERT_NE(at, std::string::npos);
      expected.replace(at, in.find('\n') + 1, in);
    }
    const std::size_t at = expected.find("\t\toifname \"lo\" accept\n");
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, out.find('\n') + 1, out);
    EXPECT_EQ(NftText(admitted.value), expected);
  }
}

TEST(RulesetTest, AnAdmittedSessionIsTwoAddressesOfOneFamilyWithPorts) {
  const AdmittedSession refused[] = {
      {P("192.168.1.5"), 22, P("2001:db8:1::20"), 50122},  // two families
      {P("192.168.1.0/24"), 22, P("192.168.1.20"), 50122},  // a network
      {P("192.168.1.5"), 0, P("192.168.1.20"), 50122},
      {P("192.168.1.5"), 22, P("192.168.1.20"), 65536},
  };
  for (const AdmittedSession& session : refused) {
    Host host = kHost;
    host.sessions = {session};
    EXPECT_TRUE(Ruleset({.block = true}, kOpenVpn160, host).err.IsInvalidInput()) << session.local.Text();
    EXPECT_TRUE(Ruleset({}, kOpenVpn160, host).err.IsInvalidInput()) << session.local.Text();
    EXPECT_TRUE(LockdownRuleset({}, host).err.IsInvalidInput()) << session.local.Text();
  }
}

TEST(RulesetTest, NormalisedKeepsOnlyTheTableAndOneBlankPerGap) {
  // The comment lines, the bare table line and the delete line go, and so does the comment after
  // the chain's opening brace. Tabs, newlines and the three blanks before accept each shrink to a
  // single blank.
  EXPECT_EQ(Normalised("# head\ntable inet quellor\ndelete table inet quellor\n"
                       "table inet quellor {\n\tchain output { # why\n\t\toifname \"lo\"   accept\n\n\t}\n}\n"),
            "table inet quellor { chain output { oifname \"lo\" accept } }");
  // Text holding only some other table yields an empty string.
  EXPECT_EQ(Normalised("table inet other {\n}\n"), "");
}

// The exclusions on the leak guard as exact text: loopback and, with the
// tunnel up, name look-ups keep their way; the cgroup's sockets and the
// subnets are marked, leave first and are masqueraded.
TEST(ExclusionsTest, AddTheirChainsAndAdmitOnlyWhatIsMarked) {
  const Result<Table> guard = Ruleset({}, kOpenVpn160, kHost);
  ASSERT_TRUE(guard.err.ok());
  const Exclusions ex{.cgroup = CgroupRef{1, 4242, "unified/quellor-exclude"},
                      .subnets = {P("192.0.2.0/24"), P("2001:db8:9::/48"), P("192.0.2.128/25")},
                      .tunnelUp = true};
  const Result<Table> split = WithExclusions(guard.value, ex);
  ASSERT_TRUE(split.err.ok()) << split.err.message();
  EXPECT_EQ(NftText(split.value),
            table("\tset split4 {\n"
                  "\t\ttype ipv4_addr\n"
                  "\t\tflags interval\n"
                  "\t\telements = { 192.0.2.0/24 }\n"
                  "\t}\n"
                  "\tset split6 {\n"
                  "\t\ttype ipv6_addr\n"
                  "\t\tflags interval\n"
                  "\t\telements = { 2001:db8:9::/48 }\n"
                  "\t}\n"
                  "\tchain output {\n"
                  "\t\ttype filter hook output priority filter; policy accept;\n"
                  "\t\tmeta mark 0x51534c54 accept\n"
                  "\t\toifname \"lo\" accept\n"
                  "\t\toifname \"quellor*\" accept\n"
                  "\t\tip daddr 198.51.100.4 udp dport 1194 meta skuid { 0, 102 } accept\n"
                  "\t\tmeta mark 0x4c415459 ct mark set 0x4c415459 accept\n"
                  "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
                  "\t\t" ND
                  "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n"
                  "\t\tmeta nfproto ipv6 drop\n"
                  "\t}\n"
                  "\tchain forward {\n"
                  "\t\ttype filter hook forward priority filter; policy accept;\n"
                  "\t\toifname \"quellor*\" accept\n"
                  "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
                  "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n"
                  "\t\tmeta nfproto ipv6 drop\n"
                  "\t}\n"
                  "\tchain route-output {\n"
                  "\t\ttype route hook output priority mangle; policy accept;\n"
                  "\t\toifname \"lo\" accept\n"
                  "\t\tmeta l4proto { tcp, udp } th dport 53 accept\n"
                  "\t\tsocket cgroupv2 level 1 \"unified/quellor-exclude\" meta mark set 0x51534c54 ct mark set 0x51534c54\n"
                  "\t\tip daddr @split4 meta mark set 0x51534c54 ct mark set 0x51534c54\n"
                  "\t\tip6 daddr @split6 meta mark set 0x51534c54 ct mark set 0x51534c54\n"
                  "\t}\n"
                  "\tchain nat-postrouting {\n"
                  "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
                  "\t\tmeta mark 0x51534c54 masquerade\n"
                  "\t}\n"
                  "\tchain prerouting {\n"
                  "\t\ttype filter hook prerouting priority filter; policy accept;\n"
                  "\t\tct mark 0x51534c54 meta mark set 0x51534c54\n"
                  "\t}\n"));
}

// Lockdown has no tunnel: excluded programs' look-ups are marked with the
// rest of their traffic, and what is marked leaves and answers come in
// ahead of every drop, as under the kill switch.
TEST(ExclusionsTest, LockdownLetsThemOutAsTheKillSwitchDoes) {
  const Result<Table> lockdown = LockdownRuleset({}, kHost);
  ASSERT_TRUE(lockdown.err.ok());
  const Result<Table> split = WithExclusions(
      lockdown.value, {.cgroup = CgroupRef{1, 4242, "unified/quellor-exclude"}, .subnets = {P("192.0.2.0/24")}});
  ASSERT_TRUE(split.err.ok()) << split.err.message();
  EXPECT_EQ(NftText(split.value),
            table("\tset split4 {\n"
                  "\t\ttype ipv4_addr\n"
                  "\t\tflags interval\n"
                  "\t\telements = { 192.0.2.0/24 }\n"
                  "\t}\n"
                  "\tchain input {\n"
                  "\t\ttype filter hook input priority filter; policy drop;\n"
                  "\t\tct mark 0x51534c54 ct state established,related accept\n"
                  "\t\tiifname \"lo\" accept\n"
                  "\t\tct mark 0x4c415459 ct state established,related accept\n"
                  "\t\tct mark 0x41434354 ct state established,related accept\n"
                  "\t\tudp sport 67 udp dport 68 accept\n"
                  "\t\tip6 saddr fe80::/10 udp sport 547 udp dport 546 accept\n"
                  "\t\t" ND
                  "\t}\n"
                  "\tchain output {\n"
                  "\t\ttype filter hook output priority filter; policy drop;\n"
                  "\t\tmeta mark 0x51534c54 accept\n"
                  "\t\toifname \"lo\" accept\n"
                  "\t\tmeta mark 0x4c415459 ct mark set 0x4c415459 accept\n"
                  "\t\tip daddr { 192.168.1.1, 255.255.255.255 } udp sport 68 udp dport 67 accept\n"
                  "\t\tip6 daddr { fe80::/10, ff02::1:2 } udp sport 546 udp dport 547 accept\n"
                  "\t\t" ND
                  "\t}\n"
                  "\tchain forward {\n"
                  "\t\ttype filter hook forward priority filter; policy drop;\n"
                  "\t}\n"
                  "\tchain route-output {\n"
                  "\t\ttype route hook output priority mangle; policy accept;\n"
                  "\t\toifname \"lo\" accept\n"
                  "\t\tsocket cgroupv2 level 1 \"unified/quellor-exclude\" meta mark set 0x51534c54 ct mark set 0x51534c54\n"
                  "\t\tip daddr @split4 meta mark set 0x51534c54 ct mark set 0x51534c54\n"
                  "\t}\n"
                  "\tchain nat-postrouting {\n"
                  "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
                  "\t\tmeta mark 0x51534c54 masquerade\n"
                  "\t}\n"
                  "\tchain prerouting {\n"
                  "\t\ttype filter hook prerouting priority filter; policy accept;\n"
                  "\t\tct mark 0x51534c54 meta mark set 0x51534c54\n"
                  "\t}\n"));
}

TEST(ExclusionsTest, TheKillSwitchLetsMarkedConnectionsOutAndTheirAnswersIn) {
  const Result<Table> ks = Ruleset({.block = true}, kOpenVpn160, kHost);
  ASSERT_TRUE(ks.err.ok());
  // Without the tunnel, an excluded program's look-ups go to the host's
  // name server like the rest of its traffic.
  const Result<Table> split = WithExclusions(ks.value, {.subnets = {P("192.0.2.0/24")}});
  ASSERT_TRUE(split.err.ok());
  const std::string mark = MarkText(kSplitMark);
  for (const Chain& chain : split.value.chains) {
    if (chain.type != ChainType::Filter || (chain.hook != Hook::Input && chain.hook != Hook::Output)) continue;
    SCOPED_TRACE(HookName(chain.hook));
    ASSERT_FALSE(chain.rules.empty());
    const Field admits = chain.hook == Hook::Input ? Field::ConntrackMark : Field::Mark;
    EXPECT_EQ(chain.rules.front().matches.front(), (Match{admits, {mark}}));
    EXPECT_EQ(chain.rules.front().verdict, Verdict::Accept);
  }
  const std::string text = NftText(split.value);
  EXPECT_EQ(text.find("th dport 53 accept"), std::string::npos);
  EXPECT_EQ(text.find("cgroupv2"), std::string::npos);

  // Nothing excluded: the table as it was.
  EXPECT_EQ(WithExclusions(ks.value, {}).value, ks.value);
  // A cgroup reference that could end nft's string, or names no level.
  for (const CgroupRef& bad : {CgroupRef{1, 7, "a\" accept"}, CgroupRef{0, 7, "a"}, CgroupRef{1, 0, "a"}}) {
    EXPECT_TRUE(WithExclusions(ks.value, {.cgroup = bad}).err.IsInvalidInput()) << bad.path;
  }
}

}  // namespace
}  // namespace quellor::killswitch
