/*
 * Checks word splitting with a table of inputs and expected results, and a delimiter other than
 * '_' with one separate case. The rows cover acronyms, runs of separators, padding, digits, a
 * trailing delimiter and input that trims to nothing.
 */
#include "util/snake_case.h"

#include <gtest/gtest.h>

namespace halyard::util {
namespace {

TEST(SnakeCase, SplitsWordsAndAcronyms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"XMLParser", "xml_parser"},
      {"someValue", "some_value"},
      {"Already_snake", "already_snake"},
      {"two  words", "two_words"},
      {"getURL", "get_url"},
      {"  Padded Name ", "padded_name"},
      {"a-b__c", "a_b_c"},
      {"ID", "id"},
      {"x", "x"},
      {"trailing-", "trailing-"},
      {"HTTPServer2Go", "http_server2go"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SnakeCase(c.in), c.want);
  }
}

TEST(SnakeCase, OtherDelimiters) { EXPECT_EQ(delimiterCase("someValue here", '-'), "some-value-here"); }

}  // namespace
}  // namespace halyard::util
