/*
 * Checks the parser and its listing against exact values and text. The FlagSet tests build a
 * Fixture, whose flags are bound to its own members and whose output goes into a string, so a test
 * can read both afterwards. Parsing changes those members, so each error case gets a new Fixture.
 * ParseInt is tested directly.
 */
#include "flag/flag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halyard::flag {
namespace {

using ::testing::ElementsAre;

// Takes the whole text and reports no failure, so the printed problem and usage can be compared.
class captureWriter final : public io::Writer {
 public:
  io::IOResult Write(std::string_view p) override {
    text.append(p);
    return {p.size(), std::nullopt};
  }
  std::string text;
};

struct Fixture {
  std::string listen = "from-file";
  bool redirects = true;
  int64_t count = 0;
  double load = 0.5;
  std::vector<std::string> headers{"A: 1"};
  std::shared_ptr<captureWriter> out = std::make_shared<captureWriter>();
  FlagSet fs{"Orvane Halyard", ErrorHandling::kContinueOnError};

  // The Keep registrations leave the members' initial values in place, and these become the
  // defaults in the listing test.
  Fixture() {
    fs.SetOutput(out);
    fs.StringVarKeep(&listen, "listen", "Listen for HTTP requests on the specified address:port");
    fs.BoolVarKeep(&redirects, "url-normalization-redirects", "If true, perform redirects.");
    fs.Int64VarKeep(&count, "sched-max-proc", "The maximum number of processes");
    fs.Float64VarKeep(&load, "sched-load-factor", "The load factor");
    fs.StringListVar(&headers, "custom-header", "Custom HTTP header `key: value`.");
  }
};

TEST(FlagSetTest, ParsesGoForms) {
  Fixture f;
  // Covers both dash counts and both ways of giving a value; 0x10 goes through the hexadecimal
  // branch to 16. Parsing stops at "rest", the first word without a dash.
  Status st = f.fs.Parse({"--listen", ":3939", "-url-normalization-redirects=false", "-sched-max-proc=0x10",
                          "--sched-load-factor=1.5", "-custom-header", "B: 2", "--custom-header=C: 3", "rest"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(f.listen, ":3939");
  EXPECT_FALSE(f.redirects);
  EXPECT_EQ(f.count, 16);
  EXPECT_EQ(f.load, 1.5);
  EXPECT_THAT(f.headers, ElementsAre("A: 1", "B: 2", "C: 3"));
  EXPECT_THAT(f.fs.Args(), ElementsAre("rest"));
  EXPECT_TRUE(f.fs.Given("listen"));
  EXPECT_FALSE(Fixture().fs.Given("listen"));
}

TEST(FlagSetTest, SwitchTakesNoNextArgumentAndDoubleDashEnds) {
  Fixture f;
  // Starts as false, so that a true afterwards can only come from the bare switch.
  f.redirects = false;
  ASSERT_TRUE(f.fs.Parse({"-url-normalization-redirects", "false", "--", "-listen", "x"}).has_value());
  EXPECT_TRUE(f.redirects);
  // The word false ended the flags before -- was reached, so -- is kept here; in the next case it
  // comes first and is dropped.
  EXPECT_THAT(f.fs.Args(), ElementsAre("false", "--", "-listen", "x"));
  Fixture g;
  ASSERT_TRUE(g.fs.Parse({"--", "-listen", "x"}).has_value());
  EXPECT_THAT(g.fs.Args(), ElementsAre("-listen", "x"));
}

TEST(FlagSetTest, ErrorsPrintProblemAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"--appdir", "x"}, "flag provided but not defined: -appdir"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-sched-max-proc=many"}, "invalid value \"many\" for flag -sched-max-proc: parse error"},
      {{"-url-normalization-redirects=maybe"}, "invalid boolean value \"maybe\" for -url-normalization-redirects: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Status st = f.fs.Parse(c.args);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(f.out->text.starts_with(c.want + "\nUsage of Orvane Halyard:\n")) << f.out->text;
  }
  Fixture h;
  Status help = h.fs.Parse({"--help"});
  ASSERT_FALSE(help.has_value());
  EXPECT_TRUE(errors::Is(help.error(), ErrHelp));
}

TEST(FlagSetTest, UsageListsFlagsSortedWithDefaults) {
  Fixture f;
  // custom-header takes its argument word from the backquotes, and sched-max-proc shows no default
  // because its text is 0.
  EXPECT_EQ(f.fs.UsageText(),
            "Usage of Orvane Halyard:\n"
            "  -custom-header key: value\n"
            "    \tCustom HTTP header key: value. (default A: 1)\n"
            "  -listen string\n"
            "    \tListen for HTTP requests on the specified address:port (default \"from-file\")\n"
            "  -sched-load-factor float\n"
            "    \tThe load factor (default 0.5)\n"
            "  -sched-max-proc int\n"
            "    \tThe maximum number of processes\n"
            "  -url-normalization-redirects\n"
            "    \tIf true, perform redirects. (default true)\n");
}

TEST(ParseIntTest, AcceptsBasePrefixes) {
  const std::vector<std::pair<std::string, int64_t>> ok = {
      {"10", 10}, {"0x1f", 31}, {"010", 8}, {"0o17", 15}, {"0b101", 5}, {"-0x10", -16}, {"1_000", -1}};
  for (const auto& [text, want] : ok) {
    auto v = ParseInt(text);
    // In this table -1 marks a text that must fail, not a parsed result.
    if (want == -1) {
      EXPECT_FALSE(v.has_value()) << text;  // underscores need a base prefix
      continue;
    }
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*v, want) << text;
  }
  // 2^63 is one above the largest int64_t but fits as a negative magnitude, so the same digits
  // fail here and pass with a minus.
  EXPECT_EQ(ParseInt("9223372036854775808").error().Message(), "value out of range");
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), INT64_MIN);
}

}  // namespace
}  // namespace halyard::flag
