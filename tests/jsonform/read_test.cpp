#include <gtest/gtest.h>

#include <cmath>

#include "fixture.h"

namespace quellor::jsonform::testing {
namespace {

Outer Filled() {
  Outer o;
  o.Name = "old";
  o.Rank = 5;
  o.Count = 7;
  o.Lat = 1.5f;
  o.Sub = {true, "sub"};
  o.Words = std::vector<std::string>{"w"};
  o.Items = std::vector<Inner>{{true, "i"}};
  o.Status = {{"k", "v"}};
  return o;
}

TEST(Read, AllKindsAndRoundTrip) {
  const std::string text =
      R"({"Name":"n\u00e9\"\n","Rank":-128,"Count":-9223372036854775808,"Lat":-0.5,)"
      R"("Sub":{"On":true,"Tag":"t"},"Words":[],"Items":[{"On":false,"Tag":"a"},{"Tag":"b"}],)"
      R"("Status":{"status":"ok","error":"x"}})";
  Outer o;
  ASSERT_TRUE(Read(text, o).ok());
  EXPECT_EQ(o.Name, "n\u00e9\"\n");
  EXPECT_EQ(o.Rank, -128);
  EXPECT_EQ(o.Count, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(o.Lat, -0.5f);
  EXPECT_EQ(o.Sub, (Inner{true, "t"}));
  ASSERT_TRUE(o.Words.has_value());
  EXPECT_TRUE(o.Words->empty());
  EXPECT_EQ(o.Items, (std::vector<Inner>{{false, "a"}, {false, "b"}}));
  EXPECT_EQ(o.Status, (std::map<std::string, std::string>{{"error", "x"}, {"status", "ok"}}));

  // Writing what was read gives the same record back, [] and null kept apart.
  Outer again;
  ASSERT_TRUE(Read(Write(o, Layout::Indented), again).ok());
  EXPECT_EQ(again, o);
  o.Words.reset();
  EXPECT_NE(Write(o).find(R"("Words":null)"), std::string::npos);
}

TEST(Read, NullMissingAndEmptyList) {
  Outer o = Filled();
  ASSERT_TRUE(Read(R"({"Name":null,"Rank":null,"Count":null,"Lat":null,"Sub":null,)"
                   R"("Words":null,"Items":[],"Status":null})",
                   o)
                  .ok());
  Outer want = Filled();
  want.Words.reset();                        // null makes a list absent
  want.Items = std::vector<Inner>{};         // [] is present and empty
  want.Status.clear();
  EXPECT_EQ(o, want);

  Outer untouched = Filled();
  ASSERT_TRUE(Read("{}", untouched).ok());  // missing keys keep their values
  EXPECT_EQ(untouched, Filled());
}

TEST(Read, KeysMatchExactlyFirstThenByCaseFolding) {
  struct TwoCase {
    std::string Name;
    std::string NAME;
    std::string Kind;
    static constexpr auto jsonFields() {
      return std::make_tuple(Field("Name", &TwoCase::Name), Field("NAME", &TwoCase::NAME),
                             Field("Kind", &TwoCase::Kind));
    }
  };
  TwoCase t;
  ASSERT_TRUE(Read(R"({"NAME":"exact","name":"folded"})", t).ok());
  EXPECT_EQ(t.NAME, "exact");
  EXPECT_EQ(t.Name, "folded");  // the first field equal under folding

  TwoCase k;
  // U+212A KELVIN SIGN folds to k; an underscore spelling is no match.
  ASSERT_TRUE(Read("{\"\u212Aind\":\"kelvin\",\"na_me\":\"x\",\"other\":{\"a\":[1,{}]}}", k).ok());
  EXPECT_EQ(k.Kind, "kelvin");
  EXPECT_EQ(k.Name, "");
  EXPECT_EQ(k.NAME, "");

  Outer o;
  ASSERT_TRUE(Read(R"({"name":"a","NAME":"b","Name":"c","rank":1,"sub":{"tag":"t"}})", o).ok());
  EXPECT_EQ(o.Name, "c");  // a repeated key: the later one wins
  EXPECT_EQ(o.Rank, 1);
  EXPECT_EQ(o.Sub.Tag, "t");
}

// A value that does not suit its field leaves the field alone, the rest of
// the text is still read, and the first problem is reported.
TEST(Read, ValueProblemsKeepReading) {
  struct Case {
    std::string member;  // a member placed between two good ones
    std::string mentions;
  };
  const Case cases[] = {
      {R"("Count":"3747")", "Count"},
      {R"("Count":1.0)", "Count"},
      {R"("Count":1e2)", "Count"},
      {R"("Count":9223372036854775808)", "Count"},
      {R"("Count":-9223372036854775809)", "Count"},
      {R"("Count":123456789012345678901234567890)", "Count"},
      {R"("Count":1)" + std::string(400, '0'), "Count"},
      {R"("Rank":300)", "Rank"},
      {R"("Rank":128)", "Rank"},
      {R"("Rank":-129)", "Rank"},
      {R"("Rank":1.5)", "Rank"},
      {R"("Rank":true)", "Rank"},
      {R"("Lat":3.5e38)", "Lat"},
      {R"("Lat":-1e39)", "Lat"},
      {R"("Lat":1e400)", "Lat"},
      {R"("Lat":"1")", "Lat"},
      {R"("Name":12)", "Name"},
      {R"("Name":{"deep":[{"x":[]}],"Name":"no"})", "Name"},
      {R"("Name":["no"])", "Name"},
      {R"("Sub":[{"On":true}])", "Sub"},
      {R"("Sub":"x")", "Sub"},
      {R"("Sub":{"On":"yes","Tag":"kept"})", "On"},
      {R"("Words":{"0":"a"})", "Words"},
      {R"("Words":"a")", "Words"},
      {R"("Items":[{"On":1}])", "On"},
      {R"("Status":[])", "Status"},
      {R"("Status":{"a":1})", "map value"},
  };
  for (const Case& c : cases) {
    Outer o = Filled();
    const std::string text = R"({"Name":"first",)" + c.member + R"(,"Count":42,"Lat":2})";
    const Error err = Read(text, o);
    ASSERT_TRUE(err.IsPartlyInvalid()) << text << ": " << err.message();
    EXPECT_NE(err.message().find(c.mentions), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find('\n'), std::string::npos);
    Outer want = Filled();
    want.Name = "first";
    want.Count = 42;
    want.Lat = 2;
    if (c.member.find("\"Tag\":\"kept\"") != std::string::npos) want.Sub.Tag = "kept";
    if (c.member.find("Items") != std::string::npos) want.Items = std::vector<Inner>{{}};
    if (c.member.find("\"a\":1") != std::string::npos) want.Status["a"] = "";
    EXPECT_EQ(o, want) << text;
  }
}

// A record with bounded strings: a scalar and the strings of a list.
struct Bounded {
  std::string Name = "old";
  std::optional<std::vector<std::string>> Tags;
  std::string Free;

  static constexpr auto jsonFields() {
    return std::make_tuple(Field("Name", &Bounded::Name, 4), Field("Tags", &Bounded::Tags, 2),
                           Field("Free", &Bounded::Free));
  }
};

TEST(Read, StringsBeyondTheirFieldsBoundAreOutOfRange) {
  Bounded b;
  ASSERT_TRUE(Read(R"({"Name":"four","Tags":["ab",""],"Free":"any length at all"})", b).ok());
  EXPECT_EQ(b.Name, "four");
  EXPECT_EQ(b.Tags, (std::vector<std::string>{"ab", ""}));

  // The bound counts bytes, after escapes are read: "\u00e9" is two.
  b = Bounded{};
  const Error err = Read(R"({"Name":"f\u00e9ve","Tags":["abc","ok"],"Free":"read"})", b);
  EXPECT_TRUE(err.IsPartlyInvalid());
  EXPECT_EQ(err.message(), "JSON string of 5 bytes is longer than the 4 bytes of Name (string)");
  EXPECT_EQ(b.Name, "old");
  EXPECT_EQ(b.Tags, (std::vector<std::string>{"", "ok"}));
  EXPECT_EQ(b.Free, "read");

  b = Bounded{};
  EXPECT_EQ(Read(R"({"Tags":["abc"]})", b).message(),
            "JSON string of 3 bytes is longer than the 2 bytes of Tags (string)");
}

TEST(Read, FirstOfSeveralProblemsIsReported) {
  Outer o;
  const Error err = Read(R"({"Rank":1000,"Count":"x","Name":"read"})", o);
  EXPECT_NE(err.message().find("Rank"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("Count"), std::string::npos) << err.message();
  EXPECT_EQ(o.Name, "read");
}

TEST(Read, NumbersAtTheEdges) {
  struct Case {
    std::string text;
    std::int8_t rank;
    std::int64_t count;
    float lat;
  };
  const Case cases[] = {
      {R"({"Rank":127,"Count":9223372036854775807,"Lat":3.4028235e38})", 127,
       std::numeric_limits<std::int64_t>::max(), std::numeric_limits<float>::max()},
      {R"({"Rank":-128,"Count":-1,"Lat":-3.4028235e38})", -128, -1,
       -std::numeric_limits<float>::max()},
      // Integers fill float fields; tiny values round to zero.
      {R"({"Lat":16777217})", 0, 0, 16777216.0f},
      {R"({"Lat":18446744073709551615})", 0, 0, 18446744073709551616.0f},
      {R"({"Lat":1e-50})", 0, 0, 0.0f},
      {R"({"Lat":1e-45})", 0, 0, std::numeric_limits<float>::denorm_min()},
      // Rounded straight from the text: through a double this would land on
      // the halfway point and round down to 1.
      {R"({"Lat":1.0000000596046447753906251})", 0, 0, std::nextafter(1.0f, 2.0f)},
      {R"({"Lat":0.1})", 0, 0, 0.1f},
  };
  for (const Case& c : cases) {
    Outer o;
    EXPECT_TRUE(Read(c.text, o).ok()) << c.text;
    EXPECT_EQ(o.Rank, c.rank) << c.text;
    EXPECT_EQ(o.Count, c.count) << c.text;
    EXPECT_EQ(o.Lat, c.lat) << c.text;
  }
}

TEST(Read, TextThatIsNotJsonChangesNothing) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      R"({"Name":"changed")",
      R"({"Name":"changed",})",
      R"({"Name":"changed"} {})",
      R"({"Name":"changed","Rank":01})",
      R"({'Name':'changed'})",
      "{\"Name\":\"secret\nb\"}",
      "{\"Name\":\"secret\\x\"}",
      R"({"Name":"changed","Words":["a",]})",
      R"({"Name":"changed","Count":1e400,})",
      R"([1,2)",
      "nul",
      "{\"Name\":\"changed\"}\xff",
  };
  for (const std::string& text : cases) {
    Outer o = Filled();
    const Error err = Read(text, o);
    ASSERT_TRUE(err.IsInvalidInput()) << text << ": " << err.message();
    EXPECT_EQ(err.message().rfind("invalid JSON: ", 0), 0u) << err.message();
    EXPECT_EQ(err.message().find("secret"), std::string::npos) << err.message();
    EXPECT_EQ(o, Filled()) << text;
  }
}

TEST(Read, TextAtTheEdgesOfTheGrammar) {
  using namespace std::string_literals;
  // Read as JSON: a byte order mark first, a NUL byte after the value (the
  // end of a C string), every kind of white space and escape.
  const std::pair<std::string, std::string> read[] = {
      {"\xEF\xBB\xBF{\"Name\":\"bom\"}", "bom"},
      {"{\"Name\":\"nul\"}\0{\"Name\":\"after\"}"s, "nul"},
      {" \t\r\n{ \"Name\" :\t\"space\" }\n", "space"},
      {R"({"Name":"\ud83d\ude00\/\b\f\n\r\t\"\\\u00e9\u0000"})", "\xF0\x9F\x98\x80/\b\f\n\r\t\"\\\xC3\xA9\0"s},
  };
  for (const auto& [text, name] : read) {
    Outer o;
    EXPECT_TRUE(Read(text, o).ok()) << text;
    EXPECT_EQ(o.Name, name) << text;
  }
  // Not JSON: the mark anywhere but first, a NUL byte inside the value,
  // numbers and literals cut short.
  const std::string rejected[] = {
      " \xEF\xBB\xBF{}", "{\"Name\":\"a\"\0}"s, "{\"Name\":\"a\0\"}"s, R"({"Count":-})",
      R"({"Count":1.})", R"({"Count":1e+})", R"({"Count":.5})", R"({"Count":+1})", R"({"On":tru})",
      R"({"Name":"\u12"})", R"([1 2])", R"({"Name" "a"})",
  };
  for (const std::string& text : rejected) {
    Outer o = Filled();
    EXPECT_FALSE(Read(text, o).ok()) << text;
    EXPECT_EQ(o, Filled()) << text;
  }
}

TEST(Read, InvalidUtf8InStringsReadsAsReplacementCharacter) {
  Outer o;
  ASSERT_TRUE(Read("{\"Name\":\"a\xff\xe2\x82z\",\"Tag\xc0\":1}", o).ok());
  EXPECT_EQ(o.Name, "a\ufffd\ufffd\ufffdz");
}

// Each escape of a surrogate without its other half reads as U+FFFD; pairs
// stay whole, and everything around is read as usual.
TEST(Read, UnpairedSurrogateEscapesReadAsReplacementCharacter) {
  struct Case {
    std::string name;  // the JSON text of the Name value
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud800abc")", "\ufffdabc"},
      {R"("ab\udc00cd")", "ab\ufffdcd"},
      {R"("abc\uDBFF")", "abc\ufffd"},
      {R"("\udfff")", "\ufffd"},
      {R"("\ud800\u0041\ud800\n")", "\ufffdA\ufffd\n"},
      {R"("\ud800\ud800")", "\ufffd\ufffd"},
      {R"("\ud800\ud800\udc00")", "\ufffd\U00010000"},
      {R"("\ud83d\ude00\udc00\ud83d")", "\U0001F600\ufffd\ufffd"},
      {R"("\udc00\ud800")", "\ufffd\ufffd"},
      {R"("\\ud800\\\ud800")", "\\ud800\\\ufffd"},  // escaped backslashes
  };
  for (const Case& c : cases) {
    Outer o = Filled();
    const std::string text = R"({"Name":)" + c.name + R"(,"Count":42})";
    ASSERT_TRUE(Read(text, o).ok()) << text;
    Outer want = Filled();
    want.Name = c.want;
    want.Count = 42;
    EXPECT_EQ(o, want) << text;
  }

  // In keys: a known key (case-folded) around a value with one, an unknown
  // key holding one, and a status object's own key.
  Outer o = Filled();
  ASSERT_TRUE(Read(R"({"name":"\udc00n","x\udc00":1,"Status":{"k\ud800":"v\udbff"},"Count":42})",
                   o)
                  .ok());
  Outer want = Filled();
  want.Name = "\ufffdn";
  want.Count = 42;
  want.Status["k\ufffd"] = "v\ufffd";
  EXPECT_EQ(o, want);
  EXPECT_NE(Write(o).find("\"Name\":\"\ufffdn\""), std::string::npos) << Write(o);
}

TEST(Read, MinusZeroKeepsItsSignInFloatFields) {
  for (const char* lat : {"-0", "-0.0", "-0e0", "-0.0E+5"}) {
    Outer o = Filled();
    const std::string text = std::string(R"({"Lat":)") + lat + R"(,"Count":-0})";
    ASSERT_TRUE(Read(text, o).ok()) << text;
    EXPECT_TRUE(o.Lat == 0 && std::signbit(o.Lat)) << text;
    EXPECT_EQ(o.Count, 0) << text;  // an integer field simply reads zero
    EXPECT_NE(Write(o).find(R"("Lat":-0,)"), std::string::npos) << Write(o);
  }
  Outer o = Filled();
  ASSERT_TRUE(Read(R"({"Lat":0})", o).ok());
  EXPECT_FALSE(std::signbit(o.Lat));
  EXPECT_NE(Write(o).find(R"("Lat":0,)"), std::string::npos) << Write(o);
}

TEST(Read, TopLevelValues) {
  std::string s = "old";
  ASSERT_TRUE(Read(R"("Quellor \u003cConnected\u003e")", s).ok());
  EXPECT_EQ(s, "Quellor <Connected>");
  EXPECT_TRUE(Read("12", s).IsInvalidInput());
  EXPECT_EQ(s, "Quellor <Connected>");

  std::vector<std::string> list{"stale"};
  ASSERT_TRUE(Read(R"(["pptp","scintra"])", list).ok());
  EXPECT_EQ(list, (std::vector<std::string>{"pptp", "scintra"}));
  ASSERT_TRUE(Read("null", list).ok());
  EXPECT_TRUE(list.empty());

  std::vector<Inner> records;
  ASSERT_TRUE(Read(R"([{"tag":"a"},{"On":true}])", records).ok());
  EXPECT_EQ(records, (std::vector<Inner>{{false, "a"}, {true, ""}}));

  // A record needs an object: any other top-level value, null too, is
  // read as nothing at all.
  Inner rec{true, "kept"};
  for (const char* text : {"[1,[2],{}]", "null", R"("x")", "1"}) {
    EXPECT_TRUE(Read(text, rec).IsInvalidInput()) << text;
    EXPECT_EQ(rec, (Inner{true, "kept"})) << text;
  }
}

}  // namespace
}  // namespace quellor::jsonform::testing
