/*
 * Checks the byte-size parser through two tables, one of accepted inputs with their values and one
 * of refused inputs with the exact message.
 */
#include "util/bytesize.h"

#include <gtest/gtest.h>

namespace halyard::util {
namespace {

// Halves round away from zero, so "0.5" gives 1 and "-0.5" gives -1, while "1e-400" underflows to
// 0 and still succeeds.
TEST(ParseByteSize, ScalesByDecimalAndBinaryUnits) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"10 MB", 10000000},      {"1.5GiB", 1610612736}, {"512", 512},   {"0.5", 1},   {"-2k", -2000},
      {"1b", 1},                {" 7 ", 7},             {"1KB", 1000},  {"1KiB", 1024}, {"1e3", 1000},
      {"2 ei", int64_t{2} << 60}, {"1.5", 2},       {"-0.5", -1},   {"3 tB", 3000000000000}, {"1e-400", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseByteSize(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// "10 kbb" loses one "b" and leaves "kb", which is no unit. "9 EiB" is 9 * 2^60, above the limit
// of 2^63 = 8 * 2^60.
TEST(ParseByteSize, NamesTheInputInEachFailure) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"kb", "Byte-size must include a number: kb"},
      {"", "Byte-size must include a number: "},
      {"k10", "Cannot parse byte-size number: k10"},
      {"1.2.3k", "Cannot parse byte-size number: 1.2.3k"},
      {"10 kbb", "Unknown byte-size unit: 10 kbb"},
      {"5 bytes", "Unknown byte-size unit: 5 bytes"},
      {"9 EiB", "Byte-size out of range: 9 EiB"},
      {"1e400", "Byte-size out of range: 1e400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseByteSize(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace halyard::util
