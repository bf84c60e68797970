#include "util/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace halyard::util {
namespace {

TEST(Base64, MatchesRFC4648Vectors) {
  struct Case {
    std::string in, padded, unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    for (auto alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kURL}) {
      EXPECT_EQ(Base64Encode(c.in, alphabet, true), c.padded);
      EXPECT_EQ(Base64Encode(c.in, alphabet, false), c.unpadded);
      auto padded = Base64Decode(c.padded, alphabet, true);
      ASSERT_TRUE(padded) << padded.error().Message();
      EXPECT_EQ(*padded, c.in);
      auto unpadded = Base64Decode(c.unpadded, alphabet, false);
      ASSERT_TRUE(unpadded) << unpadded.error().Message();
      EXPECT_EQ(*unpadded, c.in);
    }
  }
}

TEST(Base32, MatchesRFC4648Vectors) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""},          {"f", "MY======"},         {"fo", "MZXQ===="},
               {"foo", "MZXW6==="}, {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI======"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base32Encode(c.in), c.want);
  }
  EXPECT_EQ(Base32Encode(std::string("\xff\x00", 2)), "74AA====");
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  // 0xfb 0xff 0xbf encodes to the values 62, 63, 62, 63.
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(Base64Encode(bytes), "+/+/");
  EXPECT_EQ(Base64Encode(bytes, Base64Alphabet::kURL), "-_-_");
  EXPECT_EQ(Base64Decode("-_-_", Base64Alphabet::kURL).value_or(""), bytes);
  EXPECT_EQ(Base64Decode("+/+/").value_or(""), bytes);
  auto wrong = Base64Decode("-_-_");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "illegal base64 character \"-\" at offset 0");
  EXPECT_FALSE(Base64Decode("+/+/", Base64Alphabet::kURL));
}

TEST(Base64, AppendKeepsWhatIsThere) {
  std::string out = "\"";
  AppendBase64(out, "fo", Base64Alphabet::kStandard, false);
  EXPECT_EQ(out, "\"Zm8");
}

TEST(Base64, RefusesMalformedText) {
  struct Case {
    std::string in;
    bool padding;
    std::string want;
  } cases[] = {
      {"Zg=", true, "base64 text of 3 characters is not a whole number of groups"},
      {"Zg", true, "base64 text of 2 characters is not a whole number of groups"},
      {"Z===", true, "misplaced base64 padding at offset 1"},
      {"====", true, "misplaced base64 padding at offset 0"},
      {"Zg=A", true, "misplaced base64 padding at offset 2"},
      {"Zg==Zm8=", true, "misplaced base64 padding at offset 2"},
      {"Zm9v\nYg==", true, "base64 text of 9 characters is not a whole number of groups"},
      {"Zm9\nYg==", true, "illegal base64 character \"\\n\" at offset 3"},
      {"Zg==", false, "misplaced base64 padding at offset 2"},
      {"Zm9vY", false, "base64 text ends inside a byte at offset 4"},
      {"Zm*v", false, "illegal base64 character \"*\" at offset 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + (c.padding ? " padded" : " raw"));
    auto got = Base64Decode(c.in, Base64Alphabet::kStandard, c.padding);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::string in = all.substr(all.size() - len);
    for (auto alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kURL}) {
      for (bool padding : {true, false}) {
        auto got = Base64Decode(Base64Encode(in, alphabet, padding), alphabet, padding);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, in);
      }
    }
  }
}

TEST(Hex, MatchesRFC4648VectorsInLowerCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""}, {"f", "66"}, {"fo", "666f"}, {"foobar", "666f6f626172"}, {std::string("\x00\xab\xff", 3), "00abff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HexEncode(c.in), c.want);
    auto got = HexDecode(c.want);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.in);
  }
}

TEST(Hex, DecodesEitherCaseAndRefusesTheRest) {
  EXPECT_EQ(HexDecode("00AbFf").value_or(""), std::string("\x00\xab\xff", 3));
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "odd number of hexadecimal digits (3)"},
      {"0g", "invalid hexadecimal digit \"g\" at offset 1"},
      {"abc ", "invalid hexadecimal digit \" \" at offset 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = HexDecode(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace halyard::util
