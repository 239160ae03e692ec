/*
 * Checks who is let in by the gate and how socket addresses are read. The gate first looks at the
 * peer address, then asks the socket owners for a uid, and then consults the user database for the
 * name and group; the fakes supply the last two, so no real accounts or sockets are used. The
 * address tests cover the loopback check that the first step rests on.
 */
#include "peeraccess/gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "support/fake_peers.h"

namespace quellor::peeraccess {
namespace {

using quellor::testing::FakeSocketOwners;
using quellor::testing::FakeUserDatabase;

Address address(int family, const char* text, std::uint16_t port) {
  Address a;
  a.family = family;
  // A helper that returns a value cannot use ASSERT, so a bad literal is recorded as a failure and
  // the test runs on.
  EXPECT_EQ(::inet_pton(family, text, a.ip.data()), 1) << text;
  a.port = port;
  return a;
}

Connection from(int family, const char* peer) {
  const char* local = family == AF_INET ? "127.0.0.1" : "::1";
  return {address(family, local, 3747), address(family, peer, 40000)};
}

TEST(GateTest, WhoIsAdmitted) {
  FakeUserDatabase users;
  // The user prim is absent from the group's member list and gets in only because its primary gid
  // 990 equals the group's gid. The user supp is the reverse: gid 1001, but listed by name.
  users.users = {{1001, {"supp", 1001}}, {1002, {"prim", 990}}, {1003, {"other", 1003}}};
  users.groups = {{"quellor", {990, {"supp", "someone"}}}, {"other", {1003, {}}}};
  // Paired below with uid 0, so a gate that read the value before the error would take a failed
  // look-up for root.
  const Error lookupFailed = Error::NotFound("no socket of this host at 127.0.0.1:40000");
  const struct {
    const char* name;
    Connection connection;
    Result<uid_t> owner;
    bool admitted;
    const char* refusal;
  } cases[] = {
      {"root", from(AF_INET, "127.0.0.1"), {0, {}}, true, ""},
      {"root over IPv6", from(AF_INET6, "::1"), {0, {}}, true, ""},
      {"member by supplementary group", from(AF_INET, "127.0.0.1"), {1001, {}}, true, ""},
      {"member by primary group", from(AF_INET, "127.0.0.1"), {1002, {}}, true, ""},
      {"non-member", from(AF_INET, "127.0.0.1"), {1003, {}}, false, "uid 1003 (other) is not in the group quellor"},
      {"unknown uid", from(AF_INET, "127.0.0.1"), {4242, {}}, false,
       "uid 4242 is not a known user: user 4242: no such entry"},
      {"lookup failure", from(AF_INET, "127.0.0.1"), {0, lookupFailed}, false,
       "peer unknown: no socket of this host at 127.0.0.1:40000"},
      {"another loopback address", from(AF_INET, "127.8.9.10"), {1001, {}}, true, ""},
      {"non-loopback peer, even as root", from(AF_INET, "192.0.2.7"), {0, {}}, false, "peer not on loopback"},
      {"non-loopback IPv6 peer", from(AF_INET6, "2001:db8::1"), {0, {}}, false, "peer not on loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocketOwners owners(c.owner);
    const Admission got = Gate(owners, users, "quellor").Check(c.connection);
    EXPECT_EQ(got.admitted, c.admitted);
    EXPECT_EQ(got.refusal, c.refusal);
    // A peer off loopback is refused before the kernel is asked.
    EXPECT_EQ(owners.Asked().size(), IsLoopback(c.connection.peer) ? 1u : 0u);
  }
}

TEST(GateTest, WithoutTheGroupOnlyRootIsAdmitted) {
  FakeUserDatabase users;
  users.users = {{1001, {"ann", 1001}}};
  FakeSocketOwners owners({0, {}});
  // The gate is built once and sees the later owners.Set, so it has to ask the owners object anew
  // at each Check.
  const Gate gate(owners, users, "quellor");
  EXPECT_TRUE(gate.Check(from(AF_INET, "127.0.0.1")).admitted);
  owners.Set({1001, {}});
  const Admission ann = gate.Check(from(AF_INET, "127.0.0.1"));
  EXPECT_FALSE(ann.admitted);
  EXPECT_EQ(ann.refusal, "uid 1001 (ann) refused: group quellor: no such entry");
}

TEST(AddressTest, SocketAddressesAndLoopback) {
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(3747);
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
  const Address fromMapped = AddressOf(reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped);
  EXPECT_EQ(fromMapped.family, AF_INET);  // as the client's own IPv4 socket knows it
  EXPECT_EQ(fromMapped.ToString(), "127.0.0.1:3747");
  EXPECT_TRUE(IsLoopback(fromMapped));

  // The copy keeps family and port, so just the address bytes change before the second conversion.
  sockaddr_in6 six = mapped;
  ASSERT_EQ(::inet_pton(AF_INET6, "::1", &six.sin6_addr), 1);
  EXPECT_EQ(AddressOf(reinterpret_cast<const sockaddr*>(&six), sizeof six).ToString(), "[::1]:3747");
  // A socket address cut short is no address.
  EXPECT_EQ(AddressOf(reinterpret_cast<const sockaddr*>(&six), sizeof six - 1).family, AF_UNSPEC);

  EXPECT_FALSE(IsLoopback(address(AF_INET6, "::ffff:127.0.0.1", 1)));  // unmapped only by AddressOf
  EXPECT_FALSE(IsLoopback(address(AF_INET6, "::", 1)));
  EXPECT_FALSE(IsLoopback(address(AF_INET, "128.0.0.1", 1)));
  EXPECT_FALSE(IsLoopback(Address{}));
}

}  // namespace
}  // namespace quellor::peeraccess
