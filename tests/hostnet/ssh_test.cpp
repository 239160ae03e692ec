// Whether an SSH session comes from the LAN: the client's address read
// from SSH_CONNECTION, against the fixed ranges and the attached subnets.
#include <gtest/gtest.h>

#include "hostnet/lan.h"

namespace quellor::hostnet {
namespace {

TEST(SshFromLanTest, TheClientAddressAgainstTheLan) {
  const std::vector<Prefix> lan = Lan({Prefix::Parse("203.0.113.0/24").value});
  struct Case {
    const char* sshConnection;
    bool read;  // a client address could be read
    bool fromLan;
  };
  const Case cases[] = {
      {"192.168.1.20 52144 192.168.1.5 22", true, true},
      {"203.0.113.9 52144 203.0.113.5 22", true, true},  // a public LAN
      {"fe80::1%eth0 52144 fe80::2%eth0 22", true, true},
      {"fd12:3456::7 40000 fd12:3456::1 22", true, true},
      {"198.51.100.7 52144 203.0.113.5 22", true, false},  // from outside
      {"2001:db8::7 52144 2001:db8::1 22", true, false},
      {"", false, false},
      {"192.168.1.20", false, false},
      {"192.168.1.0/24 1 192.168.1.5 22", false, false},
      {"host.example 1 192.168.1.5 22", false, false},
  };
  for (const Case& c : cases) {
    const std::optional<Prefix> client = SshClientAddress(c.sshConnection);
    EXPECT_EQ(client.has_value(), c.read) << c.sshConnection;
    EXPECT_EQ(client && InLan(lan, *client), c.fromLan) << c.sshConnection;
  }
}

}  // namespace
}  // namespace quellor::hostnet
