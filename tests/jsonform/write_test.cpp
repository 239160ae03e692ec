/*
 * Pins the exact text that Write produces, byte for byte, for strings, floats, records and
 * top-level lists and maps. The scalar tests run tables of input and expected text, while the
 * record tests fill the Outer and Inner structs of fixture.h and compare whole documents. Both
 * layouts are covered: the compact one, which is the default, and the indented one. Key order
 * matters throughout, as records follow their field tuple and maps their sorted keys.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.h"

namespace quellor::jsonform::testing {
namespace {

TEST(WriteString, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\u00e9 \u00c5 \u20ac \U0001F600 \ufffd",
       "\"caf\u00e9 \u00c5 \u20ac \U0001F600 \ufffd\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},          // truncated sequence: each byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"x\xe2\x82\xac\xacy", "\"x\u20ac\\ufffdy\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(c.in), c.want) << c.in;
  }
}

TEST(WriteFloat, ShortestFormAndExponentRange) {
  struct Case {
    float in;
    std::string want;
  };
  // Digits are the fewest that read back as the same float: 123456789 is stored as 123456792 and
  // comes out as 123456790. Plain notation runs from 1e-6 up to but not including 1e21, and
  // exponents take over outside that range. Infinity and NaN become null because JSON has no
  // number for them.
  const Case cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f, "1"},
      {-12.5f, "-12.5"},
      {0.1f, "0.1"},
      {51.5074f, "51.5074"},
      {-0.1278f, "-0.1278"},
      {123456789.0f, "123456790"},
      {16777217.0f, "16777216"},
      {1e-6f, "0.000001"},
      {1.5e-6f, "0.0000015"},
      {1e-7f, "1e-7"},
      {-1e-7f, "-1e-7"},
      {1.5e-10f, "1.5e-10"},
      {1e-45f, "1e-45"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(c.in), c.want) << c.want;
  }
}

TEST(WriteRecord, CompactEveryFieldInOrder) {
  Outer o;
  // No field is skipped for being empty: absent optionals appear as null and the empty map as {}.
  EXPECT_EQ(Write(o),
            R"({"Name":"","Rank":0,"Count":0,"Lat":0,"Sub":{"On":false,"Tag":""},)"
            R"("Words":null,"Items":null,"Status":{}})");

  o.Name = "n";
  o.Rank = -128;
  o.Count = std::numeric_limits<std::int64_t>::min();
  o.Lat = 2.5f;
  o.Sub = {true, "t"};
  o.Words = std::vector<std::string>{};
  o.Items = std::vector<Inner>{{false, "a"}, {true, "b"}};
  // Inserted with status first, yet error leads in the output because std::map iterates in key
  // order.
  o.Status = {{"status", "ok"}, {"error", "bad"}};
  EXPECT_EQ(Write(o, Layout::Compact),
            R"({"Name":"n","Rank":-128,"Count":-9223372036854775808,"Lat":2.5,)"
            R"("Sub":{"On":true,"Tag":"t"},"Words":[],)"
            R"("Items":[{"On":false,"Tag":"a"},{"On":true,"Tag":"b"}],)"
            R"("Status":{"error":"bad","status":"ok"}})");
}

TEST(WriteRecord, IndentedFourSpacesNoTrailingNewline) {
  Outer o;
  o.Name = "x<y";
  o.Rank = 127;
  o.Count = 3747;
  o.Words = std::vector<std::string>{"a", "b"};
  o.Items = std::vector<Inner>{{true, ""}};
  // An empty object stays on one line as {}, strings are escaped just as in the compact layout,
  // and the text ends at the closing brace.
  EXPECT_EQ(Write(o, Layout::Indented),
            "{\n"
            "    \"Name\": \"x\\u003cy\",\n"
            "    \"Rank\": 127,\n"
            "    \"Count\": 3747,\n"
            "    \"Lat\": 0,\n"
            "    \"Sub\": {\n"
            "        \"On\": false,\n"
            "        \"Tag\": \"\"\n"
            "    },\n"
            "    \"Words\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "    ],\n"
            "    \"Items\": [\n"
            "        {\n"
            "            \"On\": true,\n"
            "            \"Tag\": \"\"\n"
            "        }\n"
            "    ],\n"
            "    \"Status\": {}\n"
            "}");

  // Turns the same record to the remaining list states, present but empty and absent, neither of
  // which spreads over several lines.
  o.Words = std::vector<std::string>{};
  o.Items.reset();
  o.Status = {{"b", "2"}, {"a", "1"}};
  const std::string text = Write(o, Layout::Indented);
  EXPECT_NE(text.find("    \"Words\": [],\n    \"Items\": null,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    \"Status\": {\n        \"a\": \"1\",\n        \"b\": \"2\"\n    }\n}"),
            std::string::npos)
      << text;
}

TEST(WriteTopLevel, StringsListsAndStatusObjects) {
  EXPECT_EQ(Write(std::string("Quellor Connected")), R"("Quellor Connected")");
  EXPECT_EQ(Write(std::map<std::string, std::string>{{"status", "Not authorized"}}),
            R"({"status":"Not authorized"})");
  // Keys compare byte by byte, so stderr sorts before stdout and after status.
  EXPECT_EQ(Write(std::map<std::string, std::string>{
                {"stdout", "o"}, {"stderr", "e"}, {"status", "s"}, {"error", "x"}}),
            R"({"error":"x","status":"s","stderr":"e","stdout":"o"})");
  EXPECT_EQ(Write(std::vector<std::string>{"pptp", "openvpn256"}), R"(["pptp","openvpn256"])");
  EXPECT_EQ(Write(std::vector<std::string>{}), "[]");
  EXPECT_EQ(Write(std::vector<std::string>{"pptp"}, Layout::Indented), "[\n    \"pptp\"\n]");
  EXPECT_EQ(Write(std::vector<Inner>{{true, "a"}}), R"([{"On":true,"Tag":"a"}])");
  EXPECT_EQ(Write(std::vector<Inner>{{true, "a"}}, Layout::Indented),
            "[\n    {\n        \"On\": true,\n        \"Tag\": \"a\"\n    }\n]");
}

}  // namespace
}  // namespace quellor::jsonform::testing
