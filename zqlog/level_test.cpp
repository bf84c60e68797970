/*
 * Pins down the two ways a name is read: UnmarshalText takes any case and rejects unknown names,
 * while getLevel takes only upper case and turns the rest into INFO. Comparison is tested on top
 * of the second.
 */
#include "zqlog/level.h"

#include <gtest/gtest.h>

namespace halyard::zqlog {
namespace {

TEST(LogLevelTest, UnmarshalTextAcceptsAnyCaseAndStoresUpperCase) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"debug", "DEBUG"}, {"Warn", "WARN"}, {"TRACE", "TRACE"}, {"error", "ERROR"}, {"iNfO", "INFO"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    LogLevel l;
    ASSERT_TRUE(l.UnmarshalText(c.in));
    EXPECT_EQ(l.String(), c.want);
  }
}

// The message must quote the input as it was typed, not its upper-case form, and list the allowed
// names in table order.
TEST(LogLevelTest, UnmarshalTextRejectsUnknownNamesWithTheAllowedList) {
  LogLevel l("INFO");
  auto st = l.UnmarshalText("verbose");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "invalid Log Level value 'verbose'. Allowed values are [TRACE DEBUG INFO WARN ERROR]");
  // A failed call must not overwrite the level already set.
  EXPECT_EQ(l.String(), "INFO");

  OutputFormat f;
  auto fs = f.UnmarshalText("xml");
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error().Message(), "invalid Format value 'xml'. Allowed values are [JSON TEXT]");
  ASSERT_TRUE(f.UnmarshalText("json"));
  EXPECT_EQ(f.String(), "JSON");
}

// The constructor stores text unchecked, so "debug" reaches getLevel in lower case and yields
// INFO.
TEST(LogLevelTest, OnlyExactUpperCaseNamesMapToTheirLevel) {
  struct Case {
    const char* in;
    Level want;
  } cases[] = {{"TRACE", Level::Trace}, {"DEBUG", Level::Debug}, {"WARN", Level::Warn}, {"ERROR", Level::Error},
               {"debug", Level::Info},  {"", Level::Info},       {"bogus", Level::Info}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(getLevel(LogLevel(c.in)), c.want);
  }
}

// A more verbose level counts as greater: TRACE is 6 and DEBUG 5, hence 1.
TEST(LogLevelTest, CompareOrdersByVerbosityWithUnknownAsInfo) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {{"ERROR", "INFO", -1}, {"TRACE", "DEBUG", 1}, {"bogus", "INFO", 0}, {"WARN", "WARN", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(LogLevel(c.a).Compare(LogLevel(c.b)), c.want);
  }
}

}  // namespace
}  // namespace halyard::zqlog
