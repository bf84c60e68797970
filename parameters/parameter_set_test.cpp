/*
 * Exercises parameter sets from loosely typed JSON through decoding, writing back and checking
 * against a bundle's controls. The decoding tests feed small documents to UnmarshalJSON and
 * compare either the set written again or the start of the error text. The control tests first pin
 * the type a single control accepts, then run whole sets through a validator made by the factory.
 * The populated sets for that last test are decoded from JSON too, so a decoding failure ends it
 * before Validate sees them.
 */
#include "parameters/parameter_set.h"

#include <gtest/gtest.h>

#include "parameters/validator.h"
#include "util/fmt.h"

namespace halyard::parameters {
namespace {

// The names stand in the order of the ParameterType enumerators. The refusal of an unknown type is
// compared with this whole list, so adding or reordering types means changing it here as well.
const std::string kTypeList =
    "[integer number string date datetime boolean integer_array number_array string_array date_array "
    "datetime_array boolean_array]";

// type and value are pasted in as raw JSON, so callers bring their own quotes and can pass null or
// an array; id is quoted here. An empty value drops the "value" key altogether, which is a
// different input from "null".
std::string item(const std::string& type, const std::string& value, const std::string& id = "p") {
  return "{\"items\":[{\"identifier\":\"" + id + "\",\"type\":" + type + (value.empty() ? "" : ",\"value\":" + value) +
         "}]}";
}

TEST(ParameterSet, DecodesLooselyTypedItemsAndWritesThemBack) {
  struct Case {
    std::string in;
    std::string written;  // the set written again
  };
  // Integers are cut toward zero, so -2.9 gives -2 where rounding down would give -3. "+024-01-05"
  // passes because it is exactly 10 bytes and "+024" parses as the signed integer 24, which is
  // then padded to "0024". An empty items list and a missing one both come back as null, so the
  // written form need not equal the input.
  const Case cases[] = {
      {item("\"INTEGER\"", "2.9"), item("\"integer\"", "2")},
      {item("\"integer\"", "-2.9"), item("\"integer\"", "-2")},
      // Outside the 64-bit range: the lowest value, never undefined.
      {item("\"integer\"", "1e300"), item("\"integer\"", "-9223372036854775808")},
      {item("\"integer_array\"", "[-1e19,3.5]"), item("\"integer_array\"", "[-9223372036854775808,3]")},
      {item("\"number\"", "2.5"), item("\"number\"", "2.5")},
      {item("\"Date\"", "\"2024-13-45\""), item("\"date\"", "\"2024-13-45\"")},
      {item("\"date\"", "\"+024-01-05\""), item("\"date\"", "\"0024-01-05\"")},
      {item("\"datetime\"", "\"2024-05-01T13:45:00Z\""), item("\"datetime\"", "\"2024-05-01T13:45:00Z\"")},
      {item("\"datetime\"", "\"2024-05-01T13:45:00.250Z\""), item("\"datetime\"", "\"2024-05-01T13:45:00Z\"")},
      {item("\"boolean_array\"", "[true,false]"), item("\"boolean_array\"", "[true,false]")},
      {item("\"string_array\"", "[\"a\",\"\\u003c\"]"), item("\"string_array\"", "[\"a\",\"\\u003c\"]")},
      {item("\"date_array\"", "[\"2024-01-05\"]"), item("\"date_array\"", "[\"2024-01-05\"]")},
      {item("\"datetime_array\"", "[]"), item("\"datetime_array\"", "[]")},
      {"{\"items\":[]}", "{\"items\":null}"},
      {"{}", "{\"items\":null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ParameterSet set;
    Status st = set.UnmarshalJSON(c.in);
    // A failed decode ends the whole test, later cases included, because a partly filled set gives
    // nothing useful to compare.
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(set.MarshalJSON(), c.written);
  }
}

TEST(ParameterSet, RefusesTheFirstBadItemWithItsText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The date cases fail at successive checks: "2024-1-5" has 8 bytes, "2024/01/05" has 10 but does
  // not split at "-", and "2024-01-5x" splits but its last part is no number. A value of the wrong
  // kind is reported for the entry, a wrong element inside an array for the array entry. A null
  // value and a missing one give the same text.
  const Case cases[] = {
      {item("\"float\"", "1"), "invalid Parameter type value 'float'. Allowed values are: " + kTypeList},
      {item("null", "1"), "unable to unmarshal"},
      {"{\"items\":[{\"identifier\":\"p\",\"value\":1}]}", "unable to unmarshal"},
      {item("\"string\"", "null"), "incorrect value type for entry p"},
      {item("\"string\"", ""), "incorrect value type for entry p"},
      {item("\"boolean\"", "1"), "incorrect value type for entry p"},
      {item("\"integer\"", "[1]"), "incorrect value type for entry p"},
      {item("\"string_array\"", "\"a\""), "incorrect value type for entry p"},
      {item("\"number_array\"", "[1,\"2\"]"), "incorrect value type for array entry in p"},
      {item("\"boolean_array\"", "[true,0]"), "incorrect value type for array entry in p"},
      {item("\"date\"", "\"2024-1-5\""), "unable to parse date 2024-1-5: invalid date string '2024-1-5'"},
      {item("\"date\"", "\"2024/01/05\""), "unable to parse date 2024/01/05: invalid date string"},
      {item("\"date\"", "\"2024-01-5x\""),
       "unable to parse date 2024-01-5x: strconv.ParseInt: parsing \"5x\": invalid syntax"},
      {item("\"date_array\"", "[\"2024-01-05\",\"x\"]"), "unable to parse date in p: invalid date string 'x'"},
      {item("\"datetime\"", "\"2024-05-01T13:45:00+02:00\""), "parsing time \"2024-05-01T13:45:00+02:00\""},
      {item("\"datetime_array\"", "[\"2024-05-01\"]"), "unable to parse datetime in p: parsing time \"2024-05-01\""},
      {"{\"items\":{}}", "json: cannot unmarshal object into ParameterSet.items of type []genericParameter"},
      {"{\"items\":[{\"identifier\":1,\"type\":\"string\"}]}",
       "json: cannot unmarshal number into genericParameter.identifier of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ParameterSet set;
    Status st = set.UnmarshalJSON(c.in);
    ASSERT_FALSE(st);
    // rfind from position 0 can match only at the start, so this is a prefix test. It lets an
    // expected text stop early where the parser's own wording follows.
    EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
  }
  // Entries before the bad one stay; a shape error appends nothing.
  ParameterSet set;
  // Entry b has a known type but no value, which is noticed only when its turn comes, after a was
  // appended.
  ASSERT_FALSE(set.UnmarshalJSON(
      "{\"items\":[{\"identifier\":\"a\",\"type\":\"number\",\"value\":1},{\"identifier\":\"b\",\"type\":\"number\"}]}"));
  ASSERT_EQ(set.Items.size(), 1u);
  EXPECT_EQ(set.Items[0].GetIdentifier(), "a");
  ParameterSet none;
  // An unknown type name counts as a shape error. Entry a is good and comes first, yet it is not
  // kept, unlike in the set above.
  ASSERT_FALSE(none.UnmarshalJSON("{\"items\":[{\"identifier\":\"a\",\"type\":\"number\",\"value\":1},"
                                  "{\"identifier\":\"b\",\"type\":\"bogus\"}]}"));
  EXPECT_TRUE(none.Items.empty());
}

TEST(Controls, EachControlAcceptsOneParameterType) {
  struct Case {
    ControlType control;
    std::string single, multiple;  // empty: accepts none
  };
  const Case cases[] = {
      {ControlType::Checkbox, "boolean", "boolean_array"},
      {ControlType::Number, "number", "number_array"},
      {ControlType::Slider, "number", "number_array"},
      {ControlType::Datepicker, "date", "date_array"},
      {ControlType::Datetimepicker, "datetime", "datetime_array"},
      {ControlType::Textinput, "string", "string_array"},
      {ControlType::Radioinput, "string", "string_array"},
      {ControlType::Select, "string", "string_array"},
      {ControlType::Error, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(String(c.control)));
    // The multiple flag alone selects the array form, so both columns are checked for each
    // control: Slider gives "number", then "number_array".
    for (bool many : {false, true}) {
      Parameter p;
      p.Type = c.control;
      p.Multiple = many;
      auto accepted = ControlTypeToParameterType(p);
      // No accepted type is turned into an empty text to match the table's empty cells.
      EXPECT_EQ(accepted ? std::string(String(*accepted)) : "", many ? c.multiple : c.single);
    }
  }
}

TEST(Validator, FindsEveryBadEntryInEntryOrder) {
  const auto control = [](std::string name, ControlType type, bool multiple = false) {
    Parameter p;
    p.Name = std::move(name);
    p.Type = type;
    p.Multiple = multiple;
    return p;
  };
  Controls controls;
  // s accepts a number, pick an array of strings and broken nothing at all. Of the two controls
  // named dup the later one counts, so dup takes a string and not a boolean.
  controls.Parameters = {control("s", ControlType::Slider), control("pick", ControlType::Select, true),
                         control("broken", ControlType::Error), control("dup", ControlType::Checkbox),
                         control("dup", ControlType::Textinput)};
  auto v = NewValidatorFactory()->Create(controls);

  // s appears twice with different values and both entries pass, since validation looks at
  // identifier and type alone.
  ParameterSet ok;
  ASSERT_TRUE(ok.UnmarshalJSON("{\"items\":[{\"identifier\":\"s\",\"type\":\"number\",\"value\":1},"
                               "{\"identifier\":\"dup\",\"type\":\"string\",\"value\":\"x\"},"
                               "{\"identifier\":\"s\",\"type\":\"number\",\"value\":99}]}"));
  ValidationResult good = v->Validate(ok);
  EXPECT_TRUE(good.IsValid);
  EXPECT_TRUE(good.Errors.empty());
  // A set without entries is valid even though controls exist: a control that got no value is not
  // a finding.
  EXPECT_TRUE(v->Validate(ParameterSet{}).IsValid);

  // Each entry here is wrong in its own way. An integer is not taken where a number is expected, a
  // single string does not stand for an array, and "S" does not find the control "s" because names
  // are compared with their case.
  ParameterSet bad;
  ASSERT_TRUE(bad.UnmarshalJSON("{\"items\":[{\"identifier\":\"x\",\"type\":\"string\",\"value\":\"a\"},"
                                "{\"identifier\":\"s\",\"type\":\"integer\",\"value\":1},"
                                "{\"identifier\":\"pick\",\"type\":\"string\",\"value\":\"a\"},"
                                "{\"identifier\":\"broken\",\"type\":\"string\",\"value\":\"a\"},"
                                "{\"identifier\":\"S\",\"type\":\"number\",\"value\":1}]}"));
  ValidationResult result = v->Validate(bad);
  EXPECT_FALSE(result.IsValid);
  std::vector<std::string> texts, json;
  for (const ParameterError& e : result.Errors) {
    texts.push_back(e.GetIdentifier() + ": " + e.Error());
    json.push_back(e.MarshalJSON());
  }
  // Comparing the whole vector checks the number, order and wording of the findings at once. The
  // expected type of broken is blank because a control of type error accepts none.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "x: The parameter x is not configurable",
                       "s: The parameter s was provided with an incorrect type: Expected: number. Provided: integer",
                       "pick: The parameter pick was provided with an incorrect type: Expected: string_array. "
                       "Provided: string",
                       "broken: The parameter broken was provided with an incorrect type: Expected: . Provided: string",
                       "S: The parameter S is not configurable",
                   }));
  // A finding for an unknown identifier leaves out both type keys, although the finding itself
  // records the entry's type.
  EXPECT_EQ(json[0], "{\"identifier\":\"x\"}");
  EXPECT_EQ(json[1], "{\"identifier\":\"s\",\"expected_type\":\"number\",\"actual_type\":\"integer\"}");
}

}  // namespace
}  // namespace halyard::parameters
