#include "commands/nearnames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellor::commands {
namespace {

struct Location {
  std::string name, hostname;
};

std::vector<std::string> Near(const std::string& typed, const std::vector<Location>& offered) {
  NearNames near(typed);
  for (const Location& l : offered) near.Offer({l.name, l.hostname});
  return near.Best();
}

const std::vector<Location> kEurope = {
    {"Amsterdam", "nl-ams.vpn.example"}, {"Amstelveen", "nl-amv.vpn.example"},
    {"Rotterdam", "nl-rtm.vpn.example"}, {"France - Paris", "fr-par.vpn.example"},
    {"Z\u00fcrich", "ch-zrh.vpn.example"}, {"Oslo", "no-osl.vpn.example"},
    {"Osaka", "jp-osa.vpn.example"},
};

TEST(NearNamesTest, SuggestsTheNearestSpellingOfEachThingOnce) {
  struct Case {
    std::string typed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Amsterdm", {"Amsterdam"}},                       // a letter left out
      {"Amstredam", {"Amsterdam"}},                      // two swapped: one edit
      {"Amstrdma", {"Amsterdam"}},                       // one left out, two swapped
      {"AMSTERDAM", {"Amsterdam"}},                      // case
      {"z\u00dcRICH", {"Z\u00fcrich"}},                  // case beyond ASCII
      {"nl-am", {"nl-ams.vpn.example", "nl-amv.vpn.example"}},  // a host name's beginning
      {"amst", {"Amsterdam", "Amstelveen"}},             // prefix, in list order
      {"Oslp", {"Oslo"}},
      {"Osak", {"Osaka", "Oslo"}},                       // prefix before two edits
      {"dam", {}},                                       // inside a name is not near
      {"Tokyo", {}},
      {"", {}},
      // Equal beats prefix beats edits; at most three.
      {"o", {"Oslo", "Osaka"}},
      {"Rotterdan", {"Rotterdam"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(Near(c.typed, kEurope), c.want);
  }
  // Several near: the nearest first, then the order offered, three at most.
  const std::vector<Location> ab = {{"abd", ""}, {"abc", ""}, {"xbc", ""}, {"abcd", ""}, {"ab", ""}};
  EXPECT_EQ(Near("abc", ab), (std::vector<std::string>{"abc", "abcd", "abd"}));
  EXPECT_EQ(Near("ABX", ab), (std::vector<std::string>{"abd", "abc", "ab"}));
}

TEST(NearNamesTest, Protocols) {
  const auto near = [](const std::string& typed) {
    NearNames n(typed);
    for (const char* p : {"pptp", "openvpn160", "openvpn256", "scintra"}) n.Offer({p});
    return n.Best();
  };
  EXPECT_EQ(near("opnvpn256"), (std::vector<std::string>{"openvpn256"}));
  EXPECT_EQ(near("openvpn265"), (std::vector<std::string>{"openvpn256", "openvpn160"}));  // one edit, two
  EXPECT_EQ(near("OpenVPN256"), (std::vector<std::string>{"openvpn256"}));
  EXPECT_EQ(near("openvpn"), (std::vector<std::string>{"openvpn160", "openvpn256"}));
  EXPECT_EQ(near("wireguard"), (std::vector<std::string>{}));
}

TEST(DidYouMeanTest, OneTwoOrThreeNames) {
  EXPECT_EQ(DidYouMean({}), "");
  EXPECT_EQ(DidYouMean({"a"}), "Did you mean \"a\"?");
  EXPECT_EQ(DidYouMean({"a", "b"}), "Did you mean \"a\" or \"b\"?");
  EXPECT_EQ(DidYouMean({"a", "b", "c"}), "Did you mean \"a\", \"b\" or \"c\"?");
}

}  // namespace
}  // namespace quellor::commands
