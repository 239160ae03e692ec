#include <gtest/gtest.h>

#include "accountsettings/settings.h"

namespace quellor::accountsettings {
namespace {

QuellorServer Server(std::string name, std::string host) {
  QuellorServer s;
  s.Name = std::move(name);
  s.Hostname = std::move(host);
  return s;
}

Settings WithLocations(std::vector<QuellorServer> locations) {
  Settings s;
  s.Vpn.Locations = std::move(locations);
  return s;
}

TEST(Lookup, NothingToFind) {
  for (const Settings& s : {Settings{}, WithLocations({})}) {
    const auto r = s.FindServerByString("x");
    EXPECT_EQ(r.err.message(), "Server not found in cached settings: x");
    EXPECT_EQ(r.value, QuellorServer{});
    EXPECT_FALSE(s.FindServerByString("").err.ok());
    EXPECT_EQ(s.FindServerByFQDN("").err.message(), "Server not found in cached settings: ");
  }
  EXPECT_EQ(ServerNotFound(" Odd Name ").message(),
            "Server not found in cached settings:  Odd Name ");
}

TEST(Lookup, ByNameThenHostname) {
  const Settings s = WithLocations({
      Server("Alpha", "b1"),
      Server("B1 West", "west.example"),
      Server("Alpha Beta 2", "ab2.example"),
      Server("Stra\u00dfe \u00c4rger\ttab", "x.example"),
  });
  struct Case {
    std::string text;
    std::string wantHost;  // empty: not found
  };
  const Case cases[] = {
      {"", "b1"},             // every key contains the empty key
      {"   ", "b1"},
      {"alphabeta", "ab2.example"},
      {"ALPHA beta", "ab2.example"},
      {"a 2", "ab2.example"},
      {"alpha-beta", ""},
      {"b1", "west.example"},  // a name match wins over an exact host name
      {"west.example", "west.example"},
      {"WEST.EXAMPLE", ""},   // host names are compared byte for byte
      {"\u00e4rger", "x.example"},
      {"strasse", ""},        // simple mapping: no expansion of sharp s
      {"e\u00e4", "x.example"},  // the space is removed, the tab kept
      {"rger\ttab", "x.example"},
      {"rgertab", ""},
  };
  for (const Case& c : cases) {
    const auto r = s.FindServerByString(c.text);
    if (c.wantHost.empty()) {
      EXPECT_EQ(r.err.message(), "Server not found in cached settings: " + c.text);
      EXPECT_EQ(r.value, QuellorServer{}) << c.text;
    } else {
      EXPECT_TRUE(r.err.ok()) << c.text << ": " << r.err.message();
      EXPECT_EQ(r.value.Hostname, c.wantHost) << c.text;
    }
  }

  EXPECT_EQ(s.FindServerByFQDN("b1").value.Name, "Alpha");
  EXPECT_FALSE(s.FindServerByFQDN("B1").err.ok());
  EXPECT_FALSE(s.FindServerByFQDN("b1 ").err.ok());
}

TEST(Lookup, FirstMatchWins) {
  const Settings s = WithLocations({Server("Dup", "first"), Server("Dup", "second"),
                                    Server("Other", "first")});
  EXPECT_EQ(s.FindServerByString("dup").value.Hostname, "first");
  EXPECT_EQ(s.FindServerByFQDN("first").value.Name, "Dup");
}

TEST(Protocols, NormalisedAndPreferred) {
  struct Case {
    std::optional<std::vector<std::string>> account;
    std::vector<std::string> normalised;
    std::string preferred;
  };
  const Case cases[] = {
      {std::nullopt, {"pptp"}, "pptp"},
      {std::vector<std::string>{}, {"pptp"}, "pptp"},
      {std::vector<std::string>{"OpenVPN-256", "PPTP"},
       {"pptp", "openvpn256", "scintra", "pptp"},
       "openvpn256"},
      {std::vector<std::string>{"openvpn-160", "l2tp"}, {"pptp", "openvpn160"}, "openvpn160"},
      {std::vector<std::string>{"openvpn-160", "openvpn-256"},
       {"pptp", "openvpn160", "openvpn256", "scintra"},
       "openvpn256"},
      {std::vector<std::string>{" openvpn-256", "openvpn256", "ipsec", "scintra"},
       {"pptp"},
       "pptp"},
  };
  for (const Case& c : cases) {
    Settings s;
    s.Vpn.Protocols = c.account;
    EXPECT_EQ(s.GetNormalizedProtocols(), c.normalised);
    EXPECT_EQ(s.GetPreferredProtocol(), c.preferred);
  }
}

TEST(Server, TextForm) {
  QuellorServer s = Server("Alpha", "a.example");
  s.Region = "Europe";
  EXPECT_EQ(s.String(), "Alpha - a.example - Europe - ");
  s.CountryCode = "NL";
  EXPECT_EQ(s.String(), "Alpha - a.example - Europe - NL");
}

TEST(Server, SortByNameIsByteWise) {
  std::vector<QuellorServer> list = {Server("beta", "1"), Server("Alpha", "2"),
                                     Server("alpha", "3"), Server("\u00c4", "4"),
                                     Server("Zed", "5")};
  SortByName(list);
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Zed", "alpha", "beta", "\u00c4"}));
  EXPECT_EQ(list[0].Hostname, "2");  // whole locations move
}

}  // namespace
}  // namespace quellor::accountsettings
