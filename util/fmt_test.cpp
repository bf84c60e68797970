/*
 * Pins the text that the formatting, error, quoting and duration helpers give, row by row, against
 * what Go prints for the same input. Most tests fill a table, whose calls all run while it is
 * built, and then compare the pairs in a loop that goes on after a mismatch, so one run lists
 * every wrong row. The error tests check which causes can be found again as well as the message,
 * and the duration tests go both ways between number and text. The tests share no state, so their
 * order does not matter.
 */
#include "util/fmt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace halyard {
namespace {

using namespace std::chrono_literals;

// One table row. Since got is already plain text when the loop compares it, a failure shows the
// two texts but not the call behind them; look the row up by its wanted text.
struct Case {
  std::string got;
  std::string want;
};

TEST(SprintfTest, PrintsLikeGo) {
  const Error boom = errors::New("boom");
  const std::vector<Case> cases = {
      {Sprintf("%d", 42), "42"},
      {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+d % d", 5, 5), "+5  5"},
      {Sprintf("%x %X %#x %x", 255, 255, 255, -255), "ff FF 0xff -ff"},
      {Sprintf("%o %#o %b %O", 8, 8, 5, 8), "10 010 101 0o10"},
      {Sprintf("%08.3d|%.0d|", 7, 0), "     007||"},
      {Sprintf("%s|%10s|%-4s|", "hi", "right", "l"), "hi|     right|l   |"},
      {Sprintf("%.3s|%5.1s|", "abcdef", "abc"), "abc|    a|"},
      {Sprintf("%q", "hi\n\"x\""), "\"hi\\n\\\"x\\\"\""},
      {Sprintf("%q %+q", "é", "é"), "\"é\" \"\\u00e9\""},
      {Sprintf("%#q", "ab"), "`ab`"},
      {Sprintf("%x|% x|%X", "hi", "hi", "hi"), "6869|68 69|6869"},
      {Sprintf("%.2f|%f|%6.2f|%08.3f", 3.14159, 1.0, 3.14159, -3.14159), "3.14|1.000000|  3.14|-003.142"},
      {Sprintf("%e|%+.2e|%E", 1234.5678, 12345.678, 0.0), "1.234568e+03|+1.23e+04|0.000000E+00"},
      {Sprintf("%g|%g|%.3g|%.3g", 0.000012345, 100000.0, 1.0, 1234.0), "1.2345e-05|100000|1|1.23e+03"},
      {Sprintf("%v %v %v %v %v", 1e6, 123456.0, 0.1, 3.0, 1e21), "1e+06 123456 0.1 3 1e+21"},
      {Sprintf("%v %v %v", 1.5e-7, -0.0, 0.1f), "1.5e-07 -0 0.1"},
      {Sprintf("%v %v %v", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
               std::nan("")),
       "+Inf -Inf NaN"},
      {Sprintf("%05.1f|%6.2f%%", -2.5, 99.5), "-02.5| 99.50%"},
      {Sprintf("%.1f %.0f %.0f", 0.05, 0.5, 1.5), "0.1 0 2"},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%s", nullptr), "%!s(<nil>)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("hi", "x", 3), "hi%!(EXTRA string=x, int=3)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v|%q", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b"}), "[a b]|[\"a\" \"b\"]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v %s", Duration(90min), Duration(500ms)), "1h30m0s 500ms"},
      {Sprintf("%d", Duration(2s)), "2000000000"},
      {Sprintf("%T %T %T %T", 1, "s", 1.5, Duration(1s)), "int string float64 time.Duration"},
      {Sprintf("%c%c %U %#U", 65, 0x65E5, 0x1F600, 0x41), "A日 U+1F600 U+0041 'A'"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[3]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%*d|%-*d|", 5, 42, 4, 7), "   42|7   |"},
      {Sprintf("%v|%s|%q", boom, boom, boom), "boom|boom|\"boom\""},
      {Sprintf("%v", Value::Bytes("ab")), "[97 98]"},
      {Sprintf("%s", Value::Bytes("ab")), "ab"},
      {Sprintf("%x|%X|%q", Value::Bytes("a\n"), Value::Bytes("a\n"), Value::Bytes("a\n")), "610a|610A|\"a\\n\""},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

// Zero has no significant digits to count, so %g must not pad it to the precision: "%.3g" gives 0,
// and the sign of -0.0 survives. The # flag brings the zeros back, and "%#.4g" counts the leading
// 0 as one of its four digits, giving 0.000. %e keeps its full precision with or without the flag.
// The FormatFloat row holds the same rule for a direct call.
TEST(SprintfTest, ZeroWithPrecisionPrintsPlainZero) {
  const std::vector<Case> cases = {
      {Sprintf("%.3g", 0.0), "0"},
      {Sprintf("[%8.3G]", 0.0), "[       0]"},
      {Sprintf("%.1g|%.0G", -0.0, 0.0), "-0|0"},
      {Sprintf("%#.4g", 0.0), "0.000"},
      {Sprintf("%.3v|%.2v", 0.0, 3.14159), "0|3.1"},
      {Sprintf("%.3e|%g", 0.0, 0.0), "0.000e+00|0"},
      {FormatFloat(0, 'g', 3), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, PlusOnVerbVNeverSignsNumbers) {
  const std::vector<Case> cases = {
      {Sprintf("%+v", 42), "42"},
      {Sprintf("[%+v]", std::nan("")), "[NaN]"},
      {Sprintf("%+v", std::map<std::string, int>{{"a", 1}, {"b", 2}}), "map[a:1 b:2]"},
      {Sprintf("%+v|%+v", std::vector<double>{1.5, -2}, std::numeric_limits<double>::infinity()), "[1.5 -2]|+Inf"},
      {Sprintf("%+v|%+v", "é", errors::New("boom")), "é|boom"},
      // Other verbs keep the flag.
      {Sprintf("%+d|%+.1f|%+q", 42, 1.0, "é"), "+42|+1.0|\"\\u00e9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The operand's type picks the form: unsigned numbers and a char print in hex, signed ones in
// decimal, so 'A' gives 0x41 here but 65 under plain %v. A duration falls back to its nanoseconds,
// 90 minutes being 5400000000000. Bytes are named []byte at the top level and []uint8 inside a
// list. Width counts the quotes, so "%#6v" of ab adds two blanks. The last check needs a pattern
// because an address differs between runs.
TEST(SprintfTest, SharpVPrintsGoSyntax) {
  const std::vector<Case> cases = {
      {Sprintf("%#v|%#v", "hello", "a`b"), "\"hello\"|\"a`b\""},
      {Sprintf("%#+v|%#6v", "é", "ab"), "\"é\"|  \"ab\""},
      {Sprintf("%#v|%#v|%#v", 1.0, 1e6, 0.25f), "1|1e+06|0.25"},
      {Sprintf("%#v|%#v|%#v|%#v", uint8_t{200}, uint64_t{0}, 42, -3), "0xc8|0x0|42|-3"},
      {Sprintf("%#v|%#v|%#v", 'A', true, nullptr), "0x41|true|<nil>"},
      {Sprintf("%#v|%#v", Value::Bytes("ab"), Value::Bytes("")), "[]byte{0x61, 0x62}|[]byte{}"},
      {Sprintf("%#v", std::vector<int>{1, 2}), "[]interface {}{1, 2}"},
      {Sprintf("%#v", std::vector<std::string>{}), "[]interface {}{}"},
      {Sprintf("%#v", ValueList{nullptr, Value::Bytes("a"), uint8_t{1}, "s", 2.0}),
       "[]interface {}{interface {}(nil), []uint8{0x61}, 0x1, \"s\", 2}"},
      {Sprintf("%#v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[string]interface {}{\"a\":1, \"b\":2}"},
      {Sprintf("%#v", errors::New("boom")), "&errors.errorString{s:\"boom\"}"},
      {Sprintf("%#v|%#v", Duration(90min), std::vector<Duration>{1s}), "5400000000000|[]interface {}{1000000000}"},
      // Without #, nested values keep their plain forms; a nested nil prints for any verb.
      {Sprintf("%v|%v", ValueList{nullptr, Value::Bytes("a"), 'A'}, std::vector<Duration>{1s}), "[<nil> [97] 65]|[1s]"},
      {Sprintf("%d|%5v|", ValueList{nullptr, 1}, ValueList{nullptr}), "[<nil> 1]|[<nil>]|"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Below the top level Go shows an error's pointer.
  EXPECT_THAT(Sprintf("%#v", ValueList{errors::New("boom")}),
              ::testing::MatchesRegex(R"(\[\]interface \{\}\{\(\*errors\.errorString\)\(0x[0-9a-f]+\)\})"));
}

// Hex forms are normalised to one leading 1, even for the smallest subnormal, 0x1p-1074. With
// "%.0x", 1.5 is 0x1.8, an exact half, and goes up to the even 2, written 0x1p+01; 1.25 is 0x1.4,
// below half, and stays 0x1p+00. %b prints the whole mantissa as an integer: 1.0 is 2^52 times
// 2^-52, but a float has 24 bits, so 1.0f gives 2^23 and p-23. The operand's width must therefore
// reach the formatter.
TEST(SprintfTest, BinaryFloatFormsPrintAsGo) {
  const std::vector<Case> cases = {
      {Sprintf("%x|%x|%x|%x", 1.0, 2.0, 0.0, -0.0), "0x1p+00|0x1p+01|0x0p+00|-0x0p+00"},
      {Sprintf("%x|%x", 5e-324, std::ldexp(1.0, -1022)), "0x1p-1074|0x1p-1022"},
      {Sprintf("%x|%x", std::ldexp(1.0, 1000), 0.1f), "0x1p+1000|0x1.99999ap-04"},
      {Sprintf("%X|%x", 3.0, -1.0 / 3), "0X1.8P+01|-0x1.5555555555555p-02"},
      // Rounding to a precision goes half to even and may carry into the exponent.
      {Sprintf("%.2x|%.0x|%.0x|%.0x", 1.0 / 3, 1.5, 1.25, 2.5), "0x1.55p-02|0x1p+01|0x1p+00|0x1p+01"},
      {Sprintf("%.3x|%10.1x|%-9x|", 1.0, 1.0, 1.0), "0x1.000p+00| 0x1.0p+00|0x1p+00  |"},
      // # counts the "x" as a digit and must not read a hex "e" as an exponent.
      {Sprintf("%#.0x|%#.0x|%#.4x|%#.4X", 1.0, 123.0, 123.0, 123.0), "0x1.p+00|0x1.p+07|0x1.ec00p+06|0X1.EC00P+06"},
      {Sprintf("%b|%b|%b", 1.0, 1.0f, 0.0), "4503599627370496p-52|8388608p-23|0p-1074"},
      {Sprintf("%b", -std::ldexp(1.0, 60)), "-4503599627370496p+8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Only the pair 1, 2 gets a blank, since every other neighbouring pair has a string in it. Errors
// do not count as strings, although they print as text.
TEST(SprintTest, SpacesOnlyBetweenNonStrings) {
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3.5), "a1 2bc3.5");
  EXPECT_EQ(Sprint(errors::New("x"), errors::New("y")), "x y");
}

TEST(ErrorfTest, WrapsEveryErrorOperand) {
  const Error notFound = errors::New("not found");
  const Error denied = errors::New("denied");
  Error one = Errorf("cannot configure content mount: %w", notFound);
  EXPECT_EQ(one.Message(), "cannot configure content mount: not found");
  EXPECT_TRUE(errors::Is(one, notFound));
  EXPECT_FALSE(errors::Is(one, denied));

  Error two = Errorf("%w: %w", one, denied);
  EXPECT_EQ(two.Message(), "cannot configure content mount: not found: denied");
  // This cause lies two levels down, beneath one, so the search has to descend; denied is the
  // second %w of the same call and would be lost if only the first were kept.
  EXPECT_TRUE(errors::Is(two, notFound));
  EXPECT_TRUE(errors::Is(two, denied));

  // %v records no cause; a look-alike with the same text is another error.
  EXPECT_FALSE(errors::Is(Errorf("x: %v", notFound), notFound));
  EXPECT_FALSE(errors::Is(errors::New("not found"), notFound));
  // An operand that is no error is reported in the message like any other mismatched verb.
  EXPECT_EQ(Errorf("%w", "text").Message(), "%!w(string=text)");
}

// An error detail that carries data besides its text, so that a lookup by type has something to
// prove. The message is built from code on each call.
struct CodedDetail : ErrorDetail {
  explicit CodedDetail(int c) : code(c) {}
  std::string Message() const override { return Sprintf("code %d", code); }
  int code;
};

TEST(ErrorfTest, TypedDetailFoundThroughChain) {
  Error typed = errors::Make<CodedDetail>(7);
  // Puts two layers above the typed detail, one made by Errorf and one by Wrap, so the lookup has
  // to pass through both kinds.
  Error wrapped = Errorf("outer: %w", errors::Wrap("middle", typed));
  EXPECT_EQ(typed.Message(), "code 7");
  const CodedDetail* d = errors::As<CodedDetail>(wrapped);
  // Stops the test here on a failed lookup, as the next line reads through the pointer.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 7);
  EXPECT_EQ(errors::As<CodedDetail>(errors::New("plain")), nullptr);
}

TEST(GoQuoteTest, EscapesAsStrconv) {
  const std::vector<Case> cases = {
      {GoQuote(std::string("\x00", 1)), "\"\\x00\""},
      {GoQuote("\xff"), "\"\\xff\""},
      {GoQuote("\a\b\f\r\t\v\\"), "\"\\a\\b\\f\\r\\t\\v\\\\\""},
      {GoQuote("\u2028"), "\"\\u2028\""},
      {GoQuote("日本"), "\"日本\""},
      {GoQuote("\U0001F600"), "\"\U0001F600\""},
      {GoQuote("\x7f"), "\"\\x7f\""},
      {GoQuoteASCII("日"), "\"\\u65e5\""},
      {GoQuoteASCII("\U0001F600"), "\"\\U0001f600\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(GoUnquote("\"a\\n\\u00e9\\x41\"").value(), "a\néA");
  // Back quotes turn escapes off: the backslash and the n come through as two characters.
  EXPECT_EQ(GoUnquote("`raw\\n`").value(), "raw\\n");
  EXPECT_FALSE(GoUnquote("\"unterminated").has_value());
}

// Below a second the unit shrinks to fit, so 1500ns is 1.5µs; from a minute up the smaller units
// are printed even when zero, as in 2h0m0s. The last row is the lowest int64_t, whose magnitude
// does not fit that type, so plain negation would overflow.
TEST(DurationStringTest, PrintsLikeTimeDuration) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {Duration(0), "0s"},
      {Duration(1ns), "1ns"},
      {Duration(1500ns), "1.5µs"},
      {Duration(1ms), "1ms"},
      {Duration(1500ms), "1.5s"},
      {Duration(90min), "1h30m0s"},
      {Duration(-1s), "-1s"},
      {Duration(2h), "2h0m0s"},
      {Duration(61s), "1m1s"},
      {Duration(100h), "100h0m0s"},
      {Duration(1h + 500ms), "1h0m0.5s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(DurationString(d), want);
}

// A bare 0 is the one number accepted without a unit; 1 is refused. The 99999999999h row is well
// formed but comes to about 3.6e23 nanoseconds, far beyond int64_t, and must give an error instead
// of wrapping round.
TEST(ParseDurationTest, AcceptsGoSyntax) {
  const std::vector<std::pair<std::string, Duration>> ok = {
      {"1h30m", Duration(90min)}, {"-1.5s", Duration(-1500ms)}, {"300ms", Duration(300ms)},
      {"1.5µs", Duration(1500ns)}, {".5s", Duration(500ms)},     {"0", Duration(0)},
      {"+5s", Duration(5s)},       {"1h0m0.5s", Duration(1h + 500ms)},
  };
  for (const auto& [text, want] : ok) {
    auto got = ParseDuration(text);
    // The streamed error is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    EXPECT_EQ(got->ns, want.ns) << text;
  }
  const std::vector<Case> bad = {
      {ParseDuration("").error().Message(), "time: invalid duration \"\""},
      {ParseDuration("1").error().Message(), "time: missing unit in duration \"1\""},
      {ParseDuration("1d").error().Message(), "time: unknown unit \"d\" in duration \"1d\""},
      {ParseDuration("x1s").error().Message(), "time: invalid duration \"x1s\""},
      {ParseDuration("99999999999h").error().Message(), "time: invalid duration \"99999999999h\""},
  };
  for (const auto& c : bad) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace halyard
