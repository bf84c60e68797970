/*
 * Checks the conversions of controls by their exact text. Tables of cases go through the reading
 * of enumerations, times and whole documents, and compare the result or the failure message; a
 * list of two parameters is written, compared and read back. SCOPED_TRACE adds the input of the
 * current row to a failure, since the rows share their assertions.
 */
#include "parameters/controls.h"

#include <gtest/gtest.h>

#include "util/fmt.h"

namespace halyard::parameters {
namespace {

// Each accepted text is read and written again, so the second column is the table's spelling and
// not the input's.
TEST(Enumerations, ReadIgnoringCaseAndStoredInTheirOwnForm) {
  struct Case {
    std::string text;
    std::string want;  // empty: refused
  };
  // The empty text and the one with a trailing space are refused because the whole value has to
  // match and nothing is trimmed.
  const Case controls[] = {
      {"SLIDER", "slider"},       {"Select", "select"},     {"datetimepicker", "datetimepicker"},
      {"chec\u212Abox", "checkbox"},  // the Kelvin sign folds to k
      {"dropdown", ""},           {"", ""},                 {"slider ", ""},
  };
  for (const Case& c : controls) {
    SCOPED_TRACE(c.text);
    auto t = ControlTypeFromText(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(),
                Sprintf("invalid Control Type value '%s'. Allowed values are [checkbox number slider datepicker "
                        "datetimepicker textinput radioinput select error]",
                        c.text));
    } else {
      // An assertion that ends the test, as the next line reads the value and must not do so on a
      // failure.
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_EQ(String(*t), c.want);
    }
  }
  auto e = ErrorTypeFromText("valuetypedoesnotmatch");
  ASSERT_TRUE(e);
  EXPECT_EQ(String(*e), "ValueTypeDoesNotMatch");
  // A prefix is not enough: inputType begins the first allowed value but ends before it does.
  auto bad = ErrorTypeFromText("inputType");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid Error Type value 'inputType'. Allowed values are [inputTypeNotSupported invalidDatetimeFormat "
            "invalidDateFormat ValueTypeDoesNotMatch]");
}

// Fractions are cut and not rounded, so 13:45:00.999999 is written as 13:45:00, and an offset is
// written back as it was read.
TEST(Time, ReadsRFC3339AndWritesItToTheSecond) {
  struct Case {
    std::string raw;
    std::string want;  // the written form, or the start of the failure
    bool fails = false;
  };
  // The refused rows lack a zone, name a day that does not exist, have a space where the T
  // belongs, or are a bare number.
  const Case cases[] = {
      {"null", "\"0001-01-01T00:00:00Z\""},
      {"\"\"", "\"0001-01-01T00:00:00Z\""},
      {"\"2024-05-01T13:45:00Z\"", "\"2024-05-01T13:45:00Z\""},
      {"\"2024-05-01T13:45:00.999999Z\"", "\"2024-05-01T13:45:00Z\""},
      {"\"2024-05-01T13:45:00+02:00\"", "\"2024-05-01T13:45:00+02:00\""},
      {"\"1969-12-31T23:59:59-05:30\"", "\"1969-12-31T23:59:59-05:30\""},
      {"\"0000-01-01T00:00:00Z\"", "\"0000-01-01T00:00:00Z\""},
      {"\"2024-05-01T13:45:00\"", "parsing time", true},
      {"\"2024-02-30T13:45:00Z\"", "parsing time", true},
      {"\"2024-05-01 13:45:00Z\"", "parsing time", true},
      {"12", "parsing time", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Time t;
    Status st = t.UnmarshalJSON(c.raw);
    if (c.fails) {
      ASSERT_FALSE(st);
      // Searching backwards from position 0 can match only at the start, so the rest of the
      // wording stays open.
      EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
      // A failed read must leave the default time, with no field half set.
      EXPECT_TRUE(t.IsZero());
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    auto written = t.MarshalJSON();
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(*written, c.want);
  }

  // One instant in two zones: 13:45 at +02:00 is 11:45 in UTC, so the seconds agree. The whole
  // structs would not compare equal, because the offset is part of the comparison.
  Time offset;
  ASSERT_TRUE(offset.UnmarshalJSON("\"2024-05-01T13:45:00+02:00\""));
  Time utc;
  ASSERT_TRUE(utc.UnmarshalJSON("\"2024-05-01T11:45:00Z\""));
  EXPECT_EQ(offset.unixSeconds, utc.unixSeconds);
  // A later null keeps what was read.
  ASSERT_TRUE(offset.UnmarshalJSON("null"));
  EXPECT_EQ(offset.unixSeconds, utc.unixSeconds);

  // The first second after the year 9999 in UTC has to be refused.
  Time far;
  far.unixSeconds = 253402300800;  // 10000-01-01T00:00:00Z
  auto refused = far.MarshalJSON();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Time.MarshalJSON: year outside of range [0,9999]");
  // One hour west the same instant is still 23:00 on 31 December 9999, which shows that the local
  // year decides and not the UTC one.
  far.offsetSeconds = -3600;  // still 9999 where it is
  EXPECT_EQ(*far.MarshalJSON(), "\"9999-12-31T23:00:00-01:00\"");
}

TEST(Controls, WriteTheirKeysInOrderAndLeaveEmptyOnesOut) {
  Controls c;
  c.Version = 1;
  // Only the name, type and value are set, so the other keys must be missing from the text. The
  // value false must appear all the same: what counts is that a value is present, not what it is.
  Parameter bare;
  bare.Name = "n";
  bare.Type = ControlType::Number;
  bare.Value = "false";
  Parameter full;
  full.Name = "d";
  full.Type = ControlType::Select;
  // The angle brackets are written as Unicode escapes and have to come back as plain characters.
  full.Label = "Pick <one>";
  // Negative, to show that only zero is left out.
  full.Min = -1;
  full.Max = 9;
  full.Step = 2;
  full.Multiple = true;
  full.Value = "[\"a\",\"b\"]";
  full.Details = ErrorDetails{ErrorType::ValueTypeDoesNotMatch, "no"};
  c.Parameters = {bare, full};
  // The half second is dropped on reading, so the struct already equals what the written text
  // gives back.
  ASSERT_TRUE(c.Generated.UnmarshalJSON("\"2024-05-01T13:45:00.5Z\""));
  auto text = MarshalControls(c);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "{\"version\":1,\"parameters\":[{\"name\":\"n\",\"type\":\"number\",\"value\":false},"
            "{\"name\":\"d\",\"type\":\"select\",\"label\":\"Pick \\u003cone\\u003e\",\"min\":-1,\"max\":9,\"step\":2,"
            "\"multiple\":true,\"value\":[\"a\",\"b\"],\"errorDetails\":{\"errorType\":\"ValueTypeDoesNotMatch\","
            "\"message\":\"no\"}}],\"generated\":\"2024-05-01T13:45:00Z\"}");
  auto back = UnmarshalControls(*text);
  ASSERT_TRUE(back) << back.error().Message();
  // Compares every field. The stored values are compact JSON already, so they return letter for
  // letter.
  EXPECT_EQ(*back, c);

  // Default controls still write all three outer keys; leaving out empty members applies to
  // parameters only.
  EXPECT_EQ(*MarshalControls(Controls{}), "{\"version\":0,\"parameters\":null,\"generated\":\"0001-01-01T00:00:00Z\"}");
}

// Each row carries one fault, and the message has to name the field it sits in.
TEST(Controls, DecodingRefusesMembersOfTheWrongKind) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The number 1.5 is quoted because an integer field refused it, while the 7 in a string field is
  // named only by its kind.
  const Case cases[] = {
      {"{\"parameters\":[{\"name\":\"x\",\"type\":\"dropdown\"}]}",
       "invalid Control Type value 'dropdown'. Allowed values are [checkbox number slider datepicker datetimepicker "
       "textinput radioinput select error]"},
      {"{\"parameters\":[{\"name\":\"x\",\"errorDetails\":{\"errorType\":\"oops\"}}]}",
       "invalid Error Type value 'oops'. Allowed values are [inputTypeNotSupported invalidDatetimeFormat "
       "invalidDateFormat ValueTypeDoesNotMatch]"},
      {"[1,2]", "json: cannot unmarshal array into value of type Controls"},
      {"{\"parameters\":{}}", "json: cannot unmarshal object into Controls.parameters of type []Parameter"},
      {"{\"parameters\":[{\"min\":1.5}]}", "json: cannot unmarshal number 1.5 into Parameter.min of type int64"},
      {"{\"version\":\"1\"}", "json: cannot unmarshal string into Controls.version of type int64"},
      {"{\"parameters\":[{\"name\":7}]}", "json: cannot unmarshal number into Parameter.name of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = UnmarshalControls(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Null members and unknown ones leave the zero values.
  auto nulls = UnmarshalControls("{\"version\":null,\"parameters\":[{\"name\":\"a\",\"value\":null,\"x\":1}],"
                                 "\"generated\":null}");
  ASSERT_TRUE(nulls) << nulls.error().Message();
  ASSERT_EQ(nulls->Parameters.size(), 1u);
  // A null value must leave the optional empty, not holding the text null.
  EXPECT_FALSE(nulls->Parameters[0].Value.has_value());
  EXPECT_TRUE(nulls->Generated.IsZero());
}

}  // namespace
}  // namespace halyard::parameters
