/*
 * Runs the timestamp writer and both formatters on hand-built entries and compares whole lines, so
 * a change in key order, quoting or escaping makes a case fail. The cases sit in tables, and each
 * entry carries the same fixed time, which lets the expected lines spell it out. The closing
 * newline is added at the comparison, not in the table rows.
 */
#include "zqlog/formatter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "util/fmt.h"

namespace halyard::zqlog {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2024-03-05T14:07:09.042Z
const system_clock::time_point kTime{milliseconds(1709647629042)};

// The entry holds only the address of fields, so the caller's Fields must outlive the Format call.
// The tests pass named objects for that reason.
Entry entryOf(Level level, std::string msg, const Fields& fields) {
  return Entry{nullptr, kTime, level, std::move(msg), &fields};
}

TEST(FormatTimestampTest, WritesUTCWithTruncatedMilliseconds) {
  using std::chrono::microseconds;
  // 13:05:07.0009 at +02:00 is 11:05:07.0009 UTC.
  system_clock::time_point t = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(11) +
                               std::chrono::minutes(5) + std::chrono::seconds(7) + microseconds(900);
  // 900 µs is 0.9 ms: truncating gives .000 where rounding would give .001.
  EXPECT_EQ(FormatTimestamp(t), "2024-03-05T11:05:07.000Z");
  // 900 + 998'200 = 999'100 µs, or 999.1 ms, which stays at .999 within the same second.
  EXPECT_EQ(FormatTimestamp(t + microseconds(998'200)), "2024-03-05T11:05:07.999Z");
  EXPECT_EQ(FormatTimestamp(kTime), "2024-03-05T14:07:09.042Z");
}

// An empty message drops the msg key altogether, while an empty field value still writes its key,
// as in e=. A field named msg becomes fields.msg and leaves the fixed key alone. Blanks, double
// quotes, newlines and the non-ASCII é bring on quoting; the punctuation in a-b.c/d@e^f_g+h does
// not.
TEST(TextFormatterTest, WritesFixedKeysThenSortedFields) {
  struct Case {
    const char* name;
    Level level;
    std::string msg;
    Fields fields;
    std::string want;
  } cases[] = {
      {"plain",
       Level::Info,
       "started",
       {{"port", 8080}},
       R"(time="2024-03-05T14:07:09.042Z" level=info msg=started port=8080)"},
      {"blank in message",
       Level::Info,
       "hello world",
       {},
       R"(time="2024-03-05T14:07:09.042Z" level=info msg="hello world")"},
      {"empty message", Level::Info, "", {{"a", 1}}, R"(time="2024-03-05T14:07:09.042Z" level=info a=1)"},
      {"clashing field",
       Level::Info,
       "m",
       {{"msg", "x"}, {"a", 1}, {"z", 2}},
       R"(time="2024-03-05T14:07:09.042Z" level=info msg=m a=1 fields.msg=x z=2)"},
      {"warning word", Level::Warn, "w", {}, R"(time="2024-03-05T14:07:09.042Z" level=warning msg=w)"},
      {"accented value",
       Level::Info,
       "m",
       {{"who", "café"}},
       R"(time="2024-03-05T14:07:09.042Z" level=info msg=m who="café")"},
      {"bare punctuation and empty",
       Level::Debug,
       "a-b.c/d@e^f_g+h",
       {{"e", ""}},
       R"(time="2024-03-05T14:07:09.042Z" level=debug msg=a-b.c/d@e^f_g+h e=)"},
      {"escapes",
       Level::Error,
       "m",
       {{"err", errors::New("disk \"full\"\n")}, {"t", std::chrono::seconds(90)}},
       R"(time="2024-03-05T14:07:09.042Z" level=error msg=m err="disk \"full\"\n" t=1m30s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = UTCTextFormatter().Format(entryOf(c.level, c.msg, c.fields));
    // Ends the test on a failed result, since *line below needs a value.
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.want + "\n");
  }
}

// The fixed keys are sorted in among the fields, not written first. Renaming comes before sorting:
// a field named time becomes fields.time and lands ahead of level. Only exact matches are renamed,
// so levels, msg.x and timer keep their names. Unlike in text lines, an empty message stays as
// "msg":"", and a duration is a count of nanoseconds: 1500 ms gives 1500000000.
TEST(JSONFormatterTest, WritesOneObjectWithSortedKeys) {
  struct Case {
    const char* name;
    std::string msg;
    Fields fields;
    std::string want;
  } cases[] = {
      {"plain",
       "started",
       {{"port", 8080}},
       R"({"level":"info","msg":"started","port":8080,"time":"2024-03-05T14:07:09.042Z"})"},
      {"error value and html",
       "<b> & </b>",
       {{"err", errors::New("boom")}},
       R"({"err":"boom","level":"info","msg":"\u003cb\u003e \u0026 \u003c/b\u003e","time":"2024-03-05T14:07:09.042Z"})"},
      {"empty message and clash",
       "",
       {{"time", "x"}},
       R"({"fields.time":"x","level":"info","msg":"","time":"2024-03-05T14:07:09.042Z"})"},
      {"kinds",
       "m",
       {{"b", true},
        {"d", std::chrono::milliseconds(1500)},
        {"f", 0.5},
        {"big", 1e21},
        {"small", 1e-7},
        {"l", std::vector<int>{1, 2}},
        {"n", nullptr},
        {"s", "a\"\tb\x01"}},
       R"({"b":true,"big":1e+21,"d":1500000000,"f":0.5,"l":[1,2],"level":"info","msg":"m","n":null,)"
       R"("s":"a\"\tb\u0001","small":1e-7,"time":"2024-03-05T14:07:09.042Z"})"},
      {"no fields", "m", {}, R"({"level":"info","msg":"m","time":"2024-03-05T14:07:09.042Z"})"},
      {"names next to the fixed keys",
       "m",
       {{"levels", 1}, {"m", 2}, {"msg.x", 3}, {"timer", 4}, {"\xc3\xa9", 5}, {"", 6}},
       R"({"":6,"level":"info","levels":1,"m":2,"msg":"m","msg.x":3,"time":"2024-03-05T14:07:09.042Z",)"
       R"("timer":4,"é":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = UTCJSONFormatter().Format(entryOf(Level::Info, c.msg, c.fields));
    ASSERT_TRUE(line) << line.error().Message();
    EXPECT_EQ(*line, c.want + "\n");
  }
}

// One unsupported value fails the whole line; it is neither skipped nor written as null.
TEST(JSONFormatterTest, FailsOnValuesJSONCannotHold) {
  Fields fields{{"ratio", std::nan("")}};
  auto line = UTCJSONFormatter().Format(entryOf(Level::Info, "m", fields));
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().Message(), "failed to marshal fields to JSON, json: unsupported value: NaN");
}

}  // namespace
}  // namespace halyard::zqlog
