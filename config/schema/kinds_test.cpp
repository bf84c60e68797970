#include "config/schema/kinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halyard::config {
namespace {

using ::testing::ElementsAre;

constexpr int64_t kSecond = 1000000000LL;
constexpr int64_t kHour = 3600 * kSecond;

std::string message(const Status& st) { return st ? "" : st.error().Message(); }

TEST(DurationTest, ParsesDayUnitAndStandardSpans) {
  struct Case {
    std::string text;
    int64_t want;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"90d", 2160 * kHour, "2160h0m0s"},
      {"1d12h", 36 * kHour, "36h0m0s"},
      {"1d", 24 * kHour, "24h0m0s"},
      {"1.5d", 36 * kHour, "36h0m0s"},
      {"-1d", -24 * kHour, "-24h0m0s"},
      {"0", 0, "0s"},
      {"15m", 15 * 60 * kSecond, "15m0s"},
      {"1h30m", 90 * 60 * kSecond, "1h30m0s"},
      {"90s", 90 * kSecond, "1m30s"},
      {"2.5ms", 2500000, "2.5ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Duration d;
    ASSERT_TRUE(d.Set(c.text).has_value());
    EXPECT_EQ(d.Get().ns, c.want);
    EXPECT_EQ(d.String(), c.printed);
  }
}

TEST(DurationTest, FailuresKeepWhatTheRuleSays) {
  struct Case {
    std::string text;
    std::string error;
    int64_t left;  // stored afterwards, starting from 5s
  };
  const std::vector<Case> cases = {
      {"d", "time: invalid duration \"h\"", 5 * kSecond},
      {"1d2", "time: missing unit in duration \"2\"", 24 * kHour},
      {"15", "time: missing unit in duration \"15\"", 5 * kSecond},
      {"xd", "time: invalid duration \"xh\"", 5 * kSecond},
      // Past the 64-bit nanosecond range: refused instead of wrapping.
      {"106752d", "time: invalid duration \"106752d\"", 5 * kSecond},
      {"106751d24h", "time: invalid duration \"106751d24h\"", 5 * kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Duration d(halyard::Duration(5 * kSecond));
    EXPECT_EQ(message(d.UnmarshalText(c.text)), c.error);
    EXPECT_EQ(d.Get().ns, c.left);
  }
}

TEST(PortNumberTest, DecimalPortsOnlyAndPreviousValueKeptOnFailure) {
  struct Case {
    std::string text;
    std::string error;
    int want;
  };
  const std::vector<Case> cases = {
      {"65535", "", 65535},
      {"+25", "", 25},
      {"0", "0 is not a valid port number", 587},
      {"65536", "65536 is not a valid port number", 587},
      {"-1", "-1 is not a valid port number", 587},
      {"25 ", "invalid port number '25 '", 587},
      {"0x19", "invalid port number '0x19'", 587},
      {"", "invalid port number ''", 587},
      {"99999999999999999999", "invalid port number '99999999999999999999'", 587},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PortNumber p(587);
    EXPECT_EQ(message(p.UnmarshalText(c.text)), c.error);
    EXPECT_EQ(p.Get(), c.want);
  }
}

TEST(OOMScoreTest, BoundsAreInclusive) {
  struct Case {
    std::string text;
    std::string error;
    int want;
  };
  const std::vector<Case> cases = {
      {"-1000", "", -1000},
      {"1000", "", 1000},
      {"-1001", "OOMScore must be >= -1000", 1},
      {"1001", "OOMScore must be <= 1000", 1},
      {"high", "invalid OOMScore 'high'", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    OOMScore s(1);
    EXPECT_EQ(message(s.UnmarshalText(c.text)), c.error);
    EXPECT_EQ(s.Get(), c.want);
  }
}

TEST(ByteSizeTest, StoresCountOrZeroOnFailure) {
  ByteSize b;
  ASSERT_TRUE(b.UnmarshalText("10 MB").has_value());
  EXPECT_EQ(b.Get(), 10000000);
  EXPECT_EQ(b.String(), "10000000");
  EXPECT_EQ(message(b.UnmarshalText("kb")), "Byte-size must include a number: kb");
  EXPECT_EQ(b.Get(), 0);
}

// Files, then the environment, as the loader applies them to a copy of the
// defaults (as a reload copies them).
TEST(DefaultedStringSliceTest, ConfiguredEntriesReplaceTheDefaultWhole) {
  struct Step {
    bool env;
    std::string text;
    bool blank;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing configured", {}, {"127.0.0.1", "::1"}},
      {"one file line", {{false, "10.0.0.0/8", false}}, {"10.0.0.0/8"}},
      {"two file lines", {{false, "10.0.0.0/8", false}, {false, "unix", false}}, {"10.0.0.0/8", "unix"}},
      {"blank line", {{false, "", true}}, {}},
      {"blank, then a line", {{false, "", true}, {false, "::1", false}}, {"::1"}},
      {"environment alone", {{true, "10.1.0.0/16,unix", false}}, {"10.1.0.0/16", "unix"}},
      {"environment adds to a file", {{false, "10.0.0.0/8", false}, {true, "unix", false}}, {"10.0.0.0/8", "unix"}},
  };
  const ValueOps& ops = OpsFor<DefaultedStringSlice>::kOps;
  const DefaultedStringSlice defaults({"127.0.0.1", "::1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultedStringSlice v;
    ops.assign(&v, &defaults);
    for (const Step& s : c.steps) {
      ASSERT_TRUE(s.env ? ops.fromEnv(&v, s.text) : ops.fromFile(&v, s.text, s.blank));
    }
    EXPECT_EQ(v.Get(), c.want);
  }
}

TEST(AppModeTest, ExactNameAndPreviousModeKeptOnFailure) {
  AppMode m;
  ASSERT_TRUE(m.Set("python-api").has_value());
  EXPECT_EQ(m.Mode(), worker::apptypes::AppMode::PythonAPI);
  EXPECT_EQ(m.String(), "python-api");
  EXPECT_EQ(message(m.UnmarshalText("Python-API")), "Unrecognized app mode: Python-API");
  EXPECT_EQ(m.Mode(), worker::apptypes::AppMode::PythonAPI);
  EXPECT_EQ(AppMode(worker::apptypes::AppMode(99)).String(), "unknown");
}

TEST(VersionTest, ParsesDottedVersionAndKeepsText) {
  Version v;
  ASSERT_TRUE(v.Set("2024.3.1-7").has_value());
  EXPECT_TRUE(v.IsSet());
  EXPECT_EQ(v.String(), "2024.3.1-7");
  EXPECT_EQ(v.Major(), 2024);
  EXPECT_EQ(v.Minor(), 3);
  EXPECT_EQ(v.Patch(), 1);
  EXPECT_EQ(v.Rev(), 7);
  EXPECT_EQ(v.Part(9), 0);
  EXPECT_THAT(v.Parts(), ElementsAre(2024, 3, 1, 7));

  Version unset;
  ASSERT_TRUE(unset.UnmarshalText("").has_value());
  EXPECT_FALSE(unset.IsSet());
  EXPECT_EQ(unset.String(), "");
}

TEST(VersionTest, FailedParseKeepsTextButNoStaleComponents) {
  Version v;
  ASSERT_TRUE(v.Set("1.2.3").has_value());
  EXPECT_EQ(message(v.Set("1.x")), "Unable to parse version: '1.x'");
  EXPECT_TRUE(v.IsSet());
  EXPECT_EQ(v.String(), "");
  EXPECT_EQ(v.Major(), 0);
  EXPECT_TRUE(v.Parts().empty());
}

TEST(LoggingOutputFormatFlagTest, WritesThroughToTheSetting) {
  OutputFormat format("TEXT");
  loggingOutputFormatType flag(format);
  ASSERT_TRUE(flag.Set("json").has_value());
  EXPECT_EQ(format.String(), "JSON");
  EXPECT_EQ(flag.String(), "JSON");
  EXPECT_EQ(message(flag.Set("xml")), "invalid Format value 'xml'. Allowed values are [JSON TEXT]");
  EXPECT_EQ(format.String(), "JSON");
}

}  // namespace
}  // namespace halyard::config
