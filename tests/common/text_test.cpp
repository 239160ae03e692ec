#include "common/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <string_view>
#include <vector>

namespace quellor::text {
namespace {

TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"  bob  ", "bob"},
      {"\t\n\v\f\r bob\r\n", "bob"},
      {"\u00a0\u0085bob\u3000\u2029", "bob"},
      {"\u2000\u200a\u202f\u205f\u1680x", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"a b", "a b"},
      {"   ", ""},
      {"\xff  ", "\xff"},  // invalid bytes stay
      {"  \xe2\x80", "\xe2\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(TextTest, ToLowerIsUnicodeSimpleMapping) {
  EXPECT_EQ(ToLower("ÎLE-DE-FRANCE"), "île-de-france");
  EXPECT_EQ(ToLower("ALPHA Beta 2"), "alpha beta 2");
  EXPECT_EQ(ToLower("ΣΑΣ"), "σασ");  // no final-sigma context rule
  EXPECT_EQ(ToLower("A\xff" "B"), "a\xff" "b");
}

TEST(TextTest, EqualFoldUsesSimpleFolding) {
  EXPECT_TRUE(EqualFold("userid", "UserId"));
  EXPECT_TRUE(EqualFold("FAQ", "Faq"));
  EXPECT_TRUE(EqualFold("\u212aey", "Key"));  // Kelvin sign folds to k
  EXPECT_TRUE(EqualFold("\u017ftorage", "Storage"));  // long s folds to s
  EXPECT_FALSE(EqualFold("user_email", "UserEmail"));
  EXPECT_FALSE(EqualFold("Faq", "Faqs"));
}

// The generated tables against the Unicode library they were made from,
// at every code point.
TEST(TextTest, CaseTablesMatchIcuEverywhere) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(SimpleLower(static_cast<char32_t>(c)), static_cast<char32_t>(u_tolower(c))) << std::hex << c;
    ASSERT_EQ(SimpleFold(static_cast<char32_t>(c)),
              static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)))
        << std::hex << c;
  }
}

TEST(TextTest, LoggableEscapesWhatCouldForgeALine) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"ann", "ann"},
      {"Zürich Straße", "Zürich Straße"},           // readable text stays
      {"ann\nFetching settings for root", "ann\\nFetching settings for root"},
      {"a\r\tb", "a\\r\\tb"},
      {"back\\slash", "back\\\\slash"},        // so an escape cannot be faked
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2Jbell\x07\x7f", "\\x1B[2Jbell\\x07\\x7F"},
      {"c1 \xc2\x9b", "c1 \\xC2\\x9B"},         // U+009B, a terminal's CSI
      {"bad \xff\xc3", "bad \\xFF\\xC3"},        // not UTF-8, truncated too
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},          // a real U+FFFD stays
      // Bidirectional controls, which would show the text reordered.
      {"txt.\u202Eexe", "txt.\\u202Eexe"},
      {"\u061C\u200E\u200F\u202A\u2066\u2069", "\\u061C\\u200E\\u200F\\u202A\\u2066\\u2069"},
      {"\u2029\u202F\u2065", "\u2029\u202F\u2065"},  // their neighbours stay
  };
  for (const Case& c : cases) EXPECT_EQ(Loggable(c.in), c.want) << c.in;
}

TEST(TextTest, ConstantTimeEqualsComparesEveryByteAndTheLength) {
  const std::string token = "rL0Y20zC+Fzt72VPzMSk";
  struct Case {
    std::string other;
    bool equal;
  } cases[] = {
      {token, true},
      {"xL0Y20zC+Fzt72VPzMSk", false},  // first byte
      {"rL0Y20zC+Fzt72VPzMSx", false},  // last byte
      {token.substr(0, 19), false},      // a prefix
      {token + "k", false},
      {"", false},
      {std::string("rL0Y20zC+Fzt72VPzMS\0", 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other);
    EXPECT_EQ(ConstantTimeEquals(token, c.other), c.equal);
    EXPECT_EQ(ConstantTimeEquals(c.other, token), c.equal);
  }
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(TextTest, AnyLineSplitsAtLineFeedsAndStopsAtTheFirstYes) {
  struct Case { std::string in; std::vector<std::string> lines; };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb\r\n", {"a", "", "b\r"}},  // a carriage return stays the caller's
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    EXPECT_FALSE(AnyLine(c.in, [&](std::string_view line) {
      seen.emplace_back(line);
      return false;
    }));
    EXPECT_EQ(seen, c.lines) << c.in;
  }
  std::vector<std::string> seen;
  EXPECT_TRUE(AnyLine("one\nstop\nnever", [&](std::string_view line) {
    seen.emplace_back(line);
    return line == "stop";
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "stop"}));
}

}  // namespace
}  // namespace quellor::text
