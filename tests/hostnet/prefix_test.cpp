// Prefixes as values: what parses, the one form they are written in, and
// the merge that keeps a set of networks free of overlaps.
#include "hostnet/prefix.h"

#include <gtest/gtest.h>

namespace quellor::hostnet {
namespace {

Prefix P(const char* text) {
  Result<Prefix> p = Prefix::Parse(text);
  EXPECT_TRUE(p.err.ok()) << text << ": " << p.err.message();
  return p.value;
}

TEST(PrefixTest, ParsesAndWritesTheCanonicalForm) {
  struct Case {
    const char* text;
    const char* written;  // null: refused
  };
  const Case cases[] = {
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"192.0.2.7", "192.0.2.7"},
      {"192.0.2.7/32", "192.0.2.7"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:DB8:0:0::/32", "2001:db8::/32"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"fe80::/10", "fe80::/10"},
      {"192.0.2.1/24", nullptr},  // host bits set
      {"192.0.2.0/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"192.0.2.0/", nullptr},
      {"192.0.2.0/+8", nullptr},
      {"192.0.2.0/24 accept", nullptr},
      {"192.0.2.0/0024", nullptr},
      {"vpn.example", nullptr},
      {"", nullptr},
      {"192.0.2.0\n/24", nullptr},
  };
  for (const Case& c : cases) {
    const Result<Prefix> p = Prefix::Parse(c.text);
    if (c.written) {
      ASSERT_TRUE(p.err.ok()) << c.text << ": " << p.err.message();
      EXPECT_EQ(p.value.Text(), c.written) << c.text;
    } else {
      EXPECT_TRUE(p.err.IsInvalidInput()) << c.text;
    }
  }
}

TEST(PrefixTest, OfClearsHostBits) {
  const unsigned char address[4] = {203, 0, 113, 77};
  EXPECT_EQ(Prefix::Of(Family::V4, address, 25).Text(), "203.0.113.0/25");
  EXPECT_EQ(Prefix::Of(Family::V4, address, 29).Text(), "203.0.113.72/29");
  EXPECT_EQ(Prefix::Of(Family::V4, address, 32).Text(), "203.0.113.77");
}

TEST(PrefixTest, ContainsOnlyWithinOneFamily) {
  EXPECT_TRUE(P("10.0.0.0/8").Contains(P("10.200.0.0/16")));
  EXPECT_TRUE(P("10.0.0.0/8").Contains(P("10.0.0.0/8")));
  EXPECT_FALSE(P("10.200.0.0/16").Contains(P("10.0.0.0/8")));
  EXPECT_FALSE(P("10.0.0.0/8").Contains(P("11.0.0.1")));
  EXPECT_TRUE(P("0.0.0.0/0").Contains(P("198.51.100.1")));
  EXPECT_FALSE(P("::/0").Contains(P("198.51.100.1")));
}

TEST(PrefixTest, MergedSortsAndLeavesOutWhatLiesInsideAnother) {
  std::vector<Prefix> merged = Merged({P("fe80::/64"), P("192.168.1.0/24"), P("224.0.0.251"), P("10.0.0.0/8"),
                                       P("192.168.0.0/16"), P("fe80::/10"), P("224.0.0.0/24"), P("11.0.0.0/8"),
                                       P("10.0.0.0/8"), P("192.168.1.0/25")});
  std::vector<std::string> texts;
  for (const Prefix& p : merged) texts.push_back(p.Text());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.0/8", "11.0.0.0/8", "192.168.0.0/16", "224.0.0.0/24",
                                              "fe80::/10"}));
}

}  // namespace
}  // namespace quellor::hostnet
