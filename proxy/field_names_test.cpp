#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "proxy/internal/session.h"

namespace halyard::proxy::internal {
namespace {

// The kept forms must be the ones the full pass writes, for a name seen
// first, seen again, or seen after others pushed it out; names of one
// length that differ only in case or in one byte must not share a form
// (a name no field may hold stays as it came, its case too).
TEST(FieldNamesTest, KeptFormsAreTheFullPassesForNamesSeenAgainAndAfterOthers) {
  std::vector<std::string> names = {
      "content-type", "Content-Type", "CONTENT-TYPE", "content-typf", "x-b",     "X-B", "x-B", "set-cookie",
      "server",       "Server",       "x-correlation-id", "bad name", "BAD NAME", "",    "-",   "a--b",
      "x_under",      std::string(47, 'q') + "-z",        std::string(80, 'w') + "-long",
  };
  // More distinct names than are kept, so that early ones are pushed out.
  for (int i = 0; i < 20; i++) names.push_back("x-extra-" + std::to_string(i));
  for (int round = 0; round < 3; round++) {
    for (const auto& name : names) {
      std::string want = "pre:";
      util::AppendCanonicalMIMEHeaderKey(want, name);
      std::string got = "pre:";
      appendCanonicalName(got, name);
      EXPECT_EQ(got, want) << "round " << round << ", name \"" << name << "\"";
    }
    // Back and forth between names the memo holds together.
    for (const char* name : {"x-b", "X-B", "x-b", "content-type", "x-B"}) {
      std::string want, got;
      util::AppendCanonicalMIMEHeaderKey(want, name);
      appendCanonicalName(got, name);
      EXPECT_EQ(got, want) << name;
    }
  }
}

// A name the parser knew by its code is written as the full pass writes
// the name as it came, in whatever case it came, for every code: the
// parser's own spellings are not all canonical ("ETag", "WWW-Authenticate").
TEST(FieldNamesTest, KnownFieldsTakeTheFullPassesFormInAnyCase) {
  for (unsigned i = 1; i <= static_cast<unsigned>(bhttp::field::xref); i++) {
    const auto code = static_cast<bhttp::field>(i);
    const auto spelt = bhttp::to_string(code);
    std::string lower(spelt.data(), spelt.size()), upper = lower;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& name : {std::string(spelt.data(), spelt.size()), lower, upper}) {
      std::string want = "pre:";
      util::AppendCanonicalMIMEHeaderKey(want, name);
      std::string got = "pre:";
      appendCanonicalName(got, code, name);
      ASSERT_EQ(got, want) << "code " << i;
    }
  }
  // A name the parser did not know goes through the full pass.
  std::string got;
  appendCanonicalName(got, bhttp::field::unknown, "x-own-NAME");
  EXPECT_EQ(got, "X-Own-Name");
}

}  // namespace
}  // namespace halyard::proxy::internal
