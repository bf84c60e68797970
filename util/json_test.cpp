/*
 * Checks the JSON writers and the bounded parser against fixed texts. The table tests set a
 * SCOPED_TRACE for each row, so a failure names its row. Strings go through both JSONQuote and
 * MarshalJSON, Values through ValueToJSON, and the nesting table through both parse functions.
 * Small helpers supply objects with and without their own JSON, and arrays or objects nested to a
 * given depth.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "util/nlohmann_json.h"

namespace halyard::util {
namespace {

using namespace std::chrono_literals;

TEST(JSONTest, EscapesStringsAsGoDoes) {
  struct Case {
    std::string in;
    std::string html;   // Go's json.Marshal
    std::string plain;  // an encoder with SetEscapeHTML(false)
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f\x01\x1f", R"("\b\f\u0001\u001f")", R"("\b\f\u0001\u001f")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")",
       R"("<a href='x'>&</a>")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")", R"("bad\ufffd\ufffd(")"},
      {"\x7f/", "\"\x7f/\"", "\"\x7f/\""},
      {std::string("nul\0end", 7), R"("nul\u0000end")", R"("nul\u0000end")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JSONQuote(c.in), c.html);
    EXPECT_EQ(JSONQuote(c.in, false), c.plain);
    EXPECT_EQ(MarshalJSON(nlohmann::json(c.in)), c.html);
  }
}

TEST(JSONTest, NumbersPrintAsGoFloat64AndExactIntegers) {
  struct Case {
    double in;
    std::string want;
  };
  // The rows sit on both sides of the switch to exponent form: 1e20 is written out and 1e21 is
  // not, 0.000001 stays and 0.0000001 becomes 1e-7. Minus zero keeps its sign.
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {3.14, "3.14"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {-2.5e-7, "-2.5e-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(MarshalJSON(nlohmann::json(c.in)), c.want);
  }
  EXPECT_EQ(FormatJSONFloat(0.1f, 32), "0.1");
  EXPECT_EQ(FormatJSONFloat(1e-7f, 32), "1e-7");
  // The first is stored as a signed and the second as an unsigned integer, so both integer
  // branches run. 2^64-1 has no exact double and would change if it passed through one.
  nlohmann::json ints = {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()};
  EXPECT_EQ(MarshalJSON(ints), "[-9223372036854775808,18446744073709551615]");
  EXPECT_EQ(MarshalJSON(nlohmann::json(std::nan(""))), "null");
  EXPECT_EQ(MarshalJSON(nlohmann::json(INFINITY)), "null");
}

TEST(JSONTest, KeepsTheObjectsMemberOrderCompactly) {
  nlohmann::ordered_json o;
  o["zeta"] = 1;
  o["alpha"] = {true, nullptr, "x"};
  o["mid"] = nlohmann::ordered_json::object();
  o["list"] = nlohmann::ordered_json::array();
  EXPECT_EQ(MarshalJSON(o), R"({"zeta":1,"alpha":[true,null,"x"],"mid":{},"list":[]})");

  // Each inner list is a pair starting with a string, so nlohmann builds objects, not arrays. Keys
  // come out sorted, and the < in a key is escaped as in a value.
  nlohmann::json sorted = {{"zeta", 1}, {"alpha", {{"b<", 2}, {"a", 1.5}}}};
  EXPECT_EQ(MarshalJSON(sorted), R"({"alpha":{"a":1.5,"b\u003c":2},"zeta":1})");

  // The first three bytes give aGkh; the 0xFF left over gives /w and two padding signs.
  nlohmann::json bin = nlohmann::json::binary({'h', 'i', '!', 0xff});
  EXPECT_EQ(MarshalJSON(bin), R"("aGkh/w==")");
}

class jsonStringer final : public Stringer {
 public:
  // Differs from JSON() below, so the result shows which of the two was written.
  std::string String() const override { return "text<form>"; }
  std::optional<std::string> JSON() const override { return R"({"own":true})"; }
};
class plainStringer final : public Stringer {
 public:
  std::string String() const override { return "text<form>"; }
};

TEST(JSONTest, ValuesFollowGoEncoderConventions) {
  struct Case {
    std::string name;
    Value in;
    std::string want;
  };
  // B sorts before a because keys compare by byte, 0x42 against 0x61. The float32 row shows that
  // Value keeps the width, as 0.1f would otherwise print more digits.
  const std::vector<Case> cases = {
      {"nil", Value(), "null"},
      {"bool", Value(true), "true"},
      {"int", Value(-42), "-42"},
      {"uint", Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"float", Value(2.5), "2.5"},
      {"float32", Value(0.1f), "0.1"},
      {"string", Value("a&b"), R"("a\u0026b")"},
      {"bytes", Value::Bytes("hello"), R"("aGVsbG8=")"},
      {"error", Value(errors::New("it \"broke\"")), R"("it \"broke\"")"},
      {"duration", Value(Duration(1500ms)), "1500000000"},
      {"list", Value(ValueList{1, "two", Value()}), R"([1,"two",null])"},
      {"map sorted", Value(ValueMap{{"b", 2}, {"a", ValueMap{{"z", 1}}}, {"B", 3}}),
       R"({"B":3,"a":{"z":1},"b":2})"},
      {"object with JSON", Value(std::shared_ptr<const Stringer>(std::make_shared<jsonStringer>())),
       R"({"own":true})"},
      {"object as text", Value(std::shared_ptr<const Stringer>(std::make_shared<plainStringer>())),
       R"("text\u003cform\u003e")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValueToJSON(c.in), c.want);
  }
  EXPECT_EQ(ValueToJSON(Value("<x>"), false), R"("<x>")");
}

std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nestedObjects(size_t depth) {
  std::string out;
  // Depth 2 gives {"k":{"k":1}}.
  for (size_t i = 0; i < depth; ++i) out += R"({"k":)";
  out += "1";
  out.append(depth, '}');
  return out;
}

TEST(JSONTest, RefusesNestingDeeperThanTheBoundBeforeBuildingAValue) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // One array level only: the 1000 '[' and, past an escaped quote, the three '{' all belong to the
  // string.
  const std::string inString = "[\"" + std::string(1000, '[') + "\\\"{{{\"]";
  // Mixed 512 is one array around 511 objects; its second member [[]] reaches only level 3. Mixed
  // deeper has 1 + 1 + 512 = 514 levels. The row with brackets in a key has 1 + 510 = 511, and the
  // siblings reach 401, since the first closes before the second opens.
  const std::vector<Case> cases = {
      {"arrays 511", nestedArrays(511), true},
      {"arrays 512", nestedArrays(512), true},
      {"arrays 513", nestedArrays(513), false},
      {"arrays 200000", nestedArrays(200000), false},
      {"objects 511", nestedObjects(511), true},
      {"objects 512", nestedObjects(512), true},
      {"objects 513", nestedObjects(513), false},
      {"objects 200000", nestedObjects(200000), false},
      {"mixed 512", "[" + nestedObjects(511) + ",[[]]]", true},
      {"mixed deeper", "[{\"a\":" + nestedArrays(512) + "}]", false},
      {"brackets and escaped quotes inside a string", inString, true},
      {"brackets inside keys", "{\"" + std::string(600, '{') + "\":" + nestedArrays(510) + "}", true},
      {"siblings do not add up", "[" + nestedArrays(400) + "," + nestedArrays(400) + "]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseJSON(c.text);
    auto ordered = ParseOrderedJSON(c.text);
    if (c.ok) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
      EXPECT_TRUE(ordered.has_value());
      EXPECT_TRUE(CheckJSONDepth(c.text).has_value());
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_TRUE(errors::Is(parsed.error(), ErrJSONTooDeep));
      // Only the start is compared, as the offset depends on the text: 512 for 513 arrays, 2560
      // for 513 objects at five bytes a level.
      EXPECT_TRUE(parsed.error().Message().starts_with("JSON nested too deep: more than 512 levels at offset "))
          << parsed.error().Message();
      ASSERT_FALSE(ordered.has_value());
      EXPECT_TRUE(errors::Is(ordered.error(), ErrJSONTooDeep));
    }
  }
  // The offset is that of the first bracket past the bound.
  EXPECT_EQ(CheckJSONDepth(nestedArrays(3), 2).error().Message(), "JSON nested too deep: more than 2 levels at offset 2");
  // Text that is not JSON is the parser's to report, nesting aside.
  auto bad = ParseJSON("[[1,]");
  ASSERT_FALSE(bad.has_value());
  // The text is two levels deep, so the depth check lets it through, and the parser fails on the
  // missing element after the comma.
  EXPECT_FALSE(errors::Is(bad.error(), ErrJSONTooDeep));
  EXPECT_NE(bad.error().Message().find("parse error"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace halyard::util
