/*
 * Pins down the exact text the JSON writer gives and how the reader takes text back, including the
 * documents it must refuse. Writer cases compare encoded bytes, because equal records have to give
 * equal bytes. Reader cases decode over a record, then look at its members or at the error
 * message, and the round-trip cases feed an encoding back through the reader and compare again.
 * Two small records with field tables serve both directions. No state is shared between tests, so
 * they can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>

namespace zelmar::json {
namespace {

// The defaulted == is what lets whole lists of this record be compared with EXPECT_EQ further
// down.
struct Inner {
  std::string Name;
  bool operator==(const Inner&) const = default;
  static constexpr auto JsonFields() { return std::tuple{F("name", &Inner::Name)}; }
};

// Covers the main member kinds: text, signed and unsigned integers, double, bool, lists, an
// optional and a nested record. The defaults matter, since decoding leaves missing members alone
// and the tests check for these values.
struct Sample {
  std::string Text;
  int64_t Count = 0;
  uint64_t Big = 0;
  double Ratio = 0;
  bool Flag = false;
  List<Inner> Items;
  List<int64_t> Skipped;  // left out when empty
  std::optional<Inner> Maybe;
  Inner Nested;
  std::string Note;  // left out when empty

  // The order here is the order of the encoded members, so moving an entry changes the literals
  // expected below. Items has no omit rule and shows up as null or []; Skipped and Note vanish
  // when empty.
  static constexpr auto JsonFields() {
    return std::tuple{F("text", &Sample::Text),
                      F("count", &Sample::Count),
                      F("big", &Sample::Big),
                      F("ratio", &Sample::Ratio),
                      F("flag", &Sample::Flag),
                      F("items", &Sample::Items),
                      F("skipped", &Sample::Skipped, Omit::kEmpty),
                      F("maybe", &Sample::Maybe),
                      F("nested", &Sample::Nested),
                      F("note", &Sample::Note, Omit::kEmpty)};
  }
};

TEST(JsonWriter, DoublesInTheirShortestForm) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Pairs straddle the switch to exponent form: 0.000001 stays plain while 9.99e-7 does not, and
  // 999999999999999900000 stays plain while 1e21 does not. NaN has no JSON number, so it comes out
  // as null.
  const Case cases[] = {
      {60, "60"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {123456.789, "123456.789"},
      {-0.000001, "-0.000001"},
      {0.000001, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {999999999999999900000.0, "999999999999999900000"},
      {-2.5e-10, "-2.5e-10"},
      {0, "0"},
      {-0.0, "-0"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Encode(c.in), c.want);
  }
}

TEST(JsonWriter, TextEscapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"Привет, 日本 é \x7f", "\"Привет, 日本 é \x7f\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"", R"("")"},
      {"\xe6\x97", R"("\ufffd\ufffd")"},  // a sequence cut short
      {"a\xc3\xa9<\xe2\x80\xa8>z", R"("aé\u003c\u2028\u003ez")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Encode(std::string(c.in)), c.want);
  }
}

TEST(JsonWriter, IntegersAtTheirLimits) {
  EXPECT_EQ(Encode(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Encode(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Encode(int64_t{-1}), "-1");
  EXPECT_EQ(Encode(0), "0");
  // The size hint of 1 is far below the 11 characters written: it sets only the initial capacity
  // and must never limit the output.
  EXPECT_EQ(Encode(std::vector<int>{1, -20, 300}, 1), "[1,-20,300]");
}

TEST(JsonWriter, SameJSONAgreesWithTheEncoding) {
  using model_like = std::map<std::string, List<double>>;
  struct Case {
    std::string_view name;
    // The cases compare values of different types, so each hides its types behind a function
    // returning the same pair.
    std::function<std::pair<std::string, bool>()> run;  // the two encodings joined, SameJSON
  };
  auto both = [](const auto& a, const auto& b) {
    // The bar works as a separator only while no encoding contains one; a case whose text holds
    // "|" would be split in the wrong place.
    return std::pair{Encode(a) + "|" + Encode(b), SameJSON(a, b)};
  };
  const Case cases[] = {
      {"never allocated and empty lists", [&] { return both(List<int>(), List<int>::Empty()); }},
      {"equal lists",
       [&] {
         return both(List<int>{1, 2}, List<int>{1, 2});
       }},
      {"0 and -0", [&] { return both(0.0, -0.0); }},
      {"equal doubles", [&] { return both(0.1 + 0.2, 0.1 + 0.2); }},
      {"absent and present", [&] { return both(std::optional<int>(), std::optional<int>(0)); }},
      {"maps of lists",
       [&] {
         return both(model_like{{"a", List<double>()}}, model_like{{"a", {}}});
       }},
      {"texts", [&] { return both(std::string("a<"), std::string("a<")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [encodings, same] = c.run();
    std::string a = encodings.substr(0, encodings.find('|'));
    std::string b = encodings.substr(encodings.find('|') + 1);
    // Only agreement is checked: SameJSON must be true exactly when the bytes match. For 0 and -0
    // it must be false, as the encodings are "0" and "-0".
    EXPECT_EQ(same, a == b) << encodings;
  }
}

TEST(JsonWriter, RecordsInTableOrderWithListsAndOmissions) {
  Sample s;
  // An untouched record shows the defaults: the never-allocated list and the absent optional are
  // null, the nested record is written in full, and the two omittable members are missing.
  EXPECT_EQ(Encode(s),
            R"({"text":"","count":0,"big":0,"ratio":0,"flag":false,"items":null,"maybe":null,)"
            R"("nested":{"name":""}})");
  s.Items = List<Inner>::Empty();
  s.Skipped = List<int64_t>::Empty();  // empty counts as empty, allocated or not
  s.Maybe = Inner{"m"};
  s.Note = "n";
  s.Count = -3;
  s.Big = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(Encode(s), R"({"text":"","count":-3,"big":18446744073709551615,"ratio":0,"flag":false,)"
                       R"("items":[],"maybe":{"name":"m"},"nested":{"name":""},"note":"n"})");
  s.Items.push_back(Inner{"a"});
  s.Skipped = {1, 2};
  EXPECT_NE(Encode(s).find(R"("items":[{"name":"a"}],"skipped":[1,2])"), std::string::npos);
}

TEST(JsonReader, LenientWhereItShouldBe) {
  Sample s;
  s.Text = "kept";
  s.Ratio = 0.5;
  // Unknown members are skipped both at the top and inside a list element, and the null for "flag"
  // leaves the bool as it was.
  ASSERT_TRUE(Decode(R"({"count":7,"unknown":{"deep":[1,2]},"items":[{"name":"x","extra":1}],)"
                     R"("flag":null,"maybe":{"name":"y"}})",
                     s)
                  .Ok());
  EXPECT_EQ(s.Text, "kept");  // missing members keep what they held
  EXPECT_EQ(s.Ratio, 0.5);
  EXPECT_EQ(s.Count, 7);
  EXPECT_FALSE(s.Flag);
  ASSERT_EQ(s.Items.size(), 1u);
  EXPECT_EQ(s.Items[0].Name, "x");
  ASSERT_TRUE(s.Maybe.has_value());
  EXPECT_EQ(s.Maybe->Name, "y");

  Sample fromNull;
  Sample fromEmpty;
  ASSERT_TRUE(Decode(R"({"items":null})", fromNull).Ok());
  ASSERT_TRUE(Decode(R"({"items":[]})", fromEmpty).Ok());
  EXPECT_TRUE(fromNull.Items.empty());
  EXPECT_TRUE(fromEmpty.Items.empty());
  // List inherits the vector's ==, which sees only the elements, so null and [] compare equal
  // here. Only the encodings below tell them apart.
  EXPECT_EQ(fromNull.Items, fromEmpty.Items);
  // Reading back writes what was read.
  EXPECT_NE(Encode(fromNull).find(R"("items":null)"), std::string::npos);
  EXPECT_NE(Encode(fromEmpty).find(R"("items":[])"), std::string::npos);
}

TEST(JsonReader, WrongTypesAndBadDocumentsAreErrors) {
  struct Case {
    std::string_view text;
    std::string_view wantInMessage;
  };
  // 9223372036854775808 is one above the int64 maximum, so it parses as unsigned and fails the
  // range check. The bare array has no path, hence the other wording. The last three fail in the
  // parser, whose own wording is left out of the expectation.
  const Case cases[] = {
      {R"({"count":"7"})", "cannot read string into count of type integer"},
      {R"({"count":1.5})", "count"},
      {R"({"big":-1})", "big"},
      {R"({"count":9223372036854775808})", "count"},
      {R"({"ratio":"0.5"})", "ratio of type number"},
      {R"({"flag":1})", "flag of type boolean"},
      {R"({"items":{}})", "items of type array"},
      {R"({"items":[{"name":3}]})", "items[0].name of type string"},
      {R"({"nested":[]})", "nested of type object"},
      {R"([])", "cannot read array as object"},
      {R"({"count":1} x)", "json: "},
      {R"({"count":)", "json: "},
      {"", "json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Sample s;
    Error err = Decode(c.text, s);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.wantInMessage), std::string::npos) << err.Message();
  }
}

TEST(JsonReader, FoldedNamesOnlyWhenAsked) {
  Sample exact;
  ASSERT_TRUE(Decode(R"({"COUNT":3,"Text":"t"})", exact).Ok());
  // Without folding, a name in another case is just an unknown member: ignored, not an error.
  EXPECT_EQ(exact.Count, 0);
  EXPECT_EQ(exact.Text, "");

  Sample folded;
  // An exact name is preferred only when matching a single member, not across the document. COUNT
  // sets 3 and count then sets 4; in the opposite order 3 would remain.
  ASSERT_TRUE(
      Decode(R"({"COUNT":3,"Text":"t","count":4})", folded, ReadOptions{.foldNames = true}).Ok());
  EXPECT_EQ(folded.Count, 4);  // the later member wins
  EXPECT_EQ(folded.Text, "t");
}

TEST(JsonReader, InvalidUTF8IsReplaced) {
  Inner in;
  // The literal is split because b is a hexadecimal digit and would otherwise be taken into the
  // \xff escape.
  ASSERT_TRUE(Decode("{\"name\":\"a\xff"
                     "b\"}",
                     in)
                  .Ok());
  EXPECT_EQ(in.Name, "a\uFFFDb");
}

TEST(JsonRoundTrip, EncodeDecodeEncodeIsStable) {
  Sample s;
  s.Text = "<&> \u2028 ü";
  s.Count = -9;
  s.Ratio = 1e-9;
  s.Items = {Inner{"a"}, Inner{"b"}};
  s.Maybe = Inner{"c"};
  std::string first = Encode(s);
  Sample back;
  ASSERT_TRUE(Decode(first, back).Ok());
  // Sample has no ==, and comparing encodings is stricter anyway, since it also notices a null
  // list turned into an empty one.
  EXPECT_EQ(Encode(back), first);
}

TEST(JsonReader, NumbersBeyondTheLargestDoubleAreRefusedWhereTheyAreRead) {
  for (const char* text : {"1e400", "-1e400", "1.8e308", "2e308"}) {
    SCOPED_TRACE(text);
    // A member that is read names itself in the error.
    Sample s;
    Error err = Decode(std::string(R"({"ratio":)") + text + "}", s);
    EXPECT_EQ(err.Message(), "json: number beyond the range of a double in ratio");
    err = Decode(std::string(R"({"items":[{"name":"a"}],"count":)") + text + "}", s);
    EXPECT_EQ(err.Message(), "json: number beyond the range of a double in count");
    // Raw JSON is searched as a whole before it is kept, so the error names the member "data" and
    // not the place inside it, "data.x[0]".
    struct Raw {
      RawJSON Data;
      static constexpr auto JsonFields() { return std::tuple{F("data", &Raw::Data)}; }
    } raw;
    err = Decode(std::string(R"({"data":{"x":[)") + text + "]}}", raw);
    EXPECT_EQ(err.Message(), "json: number beyond the range of a double in data");
    // One nobody reads is ignored, whatever it holds, at any depth.
    Sample ignored;
    ASSERT_TRUE(Decode(std::string(R"({"ratio":1.5,"later":)") + text +
                           R"(,"nested":{"name":"n","extra":[)" + text + "]}}",
                       ignored)
                    .Ok());
    EXPECT_EQ(ignored.Ratio, 1.5);
    EXPECT_EQ(ignored.Nested.Name, "n");
    // Parse keeps refusing the document: what it reads is written back whole.
    EXPECT_FALSE(Parse(std::string("[") + text + "]"));
  }
}

TEST(JsonReader, NegativeZeroKeepsItsSign) {
  Sample s;
  ASSERT_TRUE(Decode(R"({"ratio":-0,"count":-0})", s).Ok());
  // -0.0 == 0 holds, so only signbit can show that the sign survived. The parser hands "-0" on as
  // a double, which the integer member beside it must still accept as 0.
  EXPECT_TRUE(std::signbit(s.Ratio));
  EXPECT_EQ(s.Count, 0);
  Sample again;
  ASSERT_TRUE(Decode(Encode(s), again).Ok());
  EXPECT_EQ(Encode(again), Encode(s));
}

TEST(JsonReader, NumbersReadCorrectlyRounded) {
  // Each text must read as the double the C++ library reads (correctly
  // rounded), and what is written back must read as the same double again.
  const char* cases[] = {
      "611111111111111111111111111111111111111111111111110",  // an integer too long for 64 bits
      "6.111111111111111e+50",
      "1.7976931348623157e+308",
      "2.2250738585072014e-308",
      "0.30000000000000004",
      "123456789012345678901234567890e-10",
      "9007199254740993",
      "-4.9406564584124654e-324",
      "60.5",
      "1e-400",  // below the smallest double: zero
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Sample s;
    ASSERT_TRUE(Decode(std::string(R"({"ratio":)") + text + "}", s).Ok());
    // The comparison is exact on purpose; a tolerance would hide an error of one unit in the last
    // place.
    EXPECT_EQ(s.Ratio, std::strtod(text, nullptr));
    Sample again;
    ASSERT_TRUE(Decode(Encode(s), again).Ok());
    EXPECT_EQ(again.Ratio, s.Ratio);
  }
}

}  // namespace
}  // namespace zelmar::json
