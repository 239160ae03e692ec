// The name servers a user names: what is taken and how it is written
// back, and what is refused with which words.
#include "hostnet/nameservers.h"

#include <gtest/gtest.h>

#include "hostnet/lan.h"

namespace quellor::hostnet {
namespace {

TEST(NameServersTest, AddressesAreTakenInOrderAndWrittenCanonically) {
  struct Case {
    std::string list;
    std::vector<std::string> servers;
  } cases[] = {
      {"9.9.9.9", {"9.9.9.9"}},
      {"9.9.9.9,149.112.112.112", {"9.9.9.9", "149.112.112.112"}},
      {"2620:FE::FE,9.9.9.9", {"2620:fe::fe", "9.9.9.9"}},
      {"2001:0db8:0000::0053,1.1.1.1,8.8.8.8", {"2001:db8::53", "1.1.1.1", "8.8.8.8"}},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseNameServerList(c.list);
    ASSERT_TRUE(parsed.err.ok()) << c.list << ": " << parsed.err.message();
    EXPECT_EQ(NameServerTexts(parsed.value), c.servers) << c.list;
  }
}

TEST(NameServersTest, AnythingElseIsRefusedNamingWhy) {
  struct Case {
    std::string list;
    std::string says;
  } cases[] = {
      {"", "at least one"},
      {"1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4", "at most 3"},
      {"dns.example", "\"dns.example\" is no IPv4 or IPv6 address"},
      {"9.9.9.9,", "\"\" is no IPv4"},
      {" 9.9.9.9", "is no IPv4"},
      {"9.9.9.0/24", "is no IPv4"},
      {"9.9.9.9/32", "is no IPv4"},
      {"1.2.3.256", "is no IPv4"},
      {"127.0.0.53", "cannot be a name server"},
      {"::1", "cannot be a name server"},
      {"0.0.0.0", "cannot be a name server"},
      {"224.0.0.251", "cannot be a name server"},
      {"ff02::fb", "cannot be a name server"},
      {"9.9.9.9,9.9.9.9", "named twice"},
      {"2620:fe::fe,2620:FE:0::FE", "named twice"},
      // Terminal controls never reach a message as they are.
      {"\x1b[2J", "is no IPv4"},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseNameServerList(c.list);
    ASSERT_FALSE(parsed.err.ok()) << c.list;
    EXPECT_EQ(parsed.err.kind(), Error::Kind::kInvalidInput) << c.list;
    EXPECT_NE(parsed.err.message().find(c.says), std::string::npos) << c.list << ": " << parsed.err.message();
    EXPECT_EQ(parsed.err.message().find('\x1b'), std::string::npos) << c.list;
  }
}

TEST(NameServersTest, ALanServerIsFoundInTheHostsLan) {
  const std::vector<Prefix> lan = Lan({Prefix::Parse("203.0.113.0/24").value});
  auto onLan = [&](const std::string& list) {
    const auto found = NameServerOnLan(ParseNameServerList(list).value, lan);
    return found ? found->Text() : std::string();
  };
  EXPECT_EQ(onLan("9.9.9.9,2620:fe::fe"), "");
  EXPECT_EQ(onLan("9.9.9.9,192.168.1.1"), "192.168.1.1");
  EXPECT_EQ(onLan("203.0.113.53"), "203.0.113.53");
  EXPECT_EQ(onLan("fd00::53"), "fd00::53");
}

}  // namespace
}  // namespace quellor::hostnet
