/*
 * Runs each kind with its own parse rule through the file operation, starting from a field that
 * already holds a value. That start value is what makes the failure rules visible: some kinds must
 * end up empty, others must still hold it. Separate checks cover what the table cannot show, such
 * as the error chain and the questions asked of a stored value.
 */
#include "config/kinds_rules.h"

#include <gtest/gtest.h>

#include "config/kinds.h"

namespace halyard::config {
namespace {

struct Case {
  std::string text;
  std::string want;   // stored after the parse
  std::string error;  // empty on success
};

// Parses every case into a field that already holds `start`, the way a
// configuration file line does.
template <class K>
void runCases(const std::string& start, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The quotes keep an empty text or a stray blank visible in the failure output.
    SCOPED_TRACE("'" + c.text + "'");
    // A new object for each case, so no result depends on the case before it.
    K v(start);
    Status st = OpsFor<K>::kOps.fromFile(&v, c.text, /*blank=*/false);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    EXPECT_EQ(v.String(), c.want);
  }
}

TEST(AccessTypeTest, AliasesBecomeCanonicalAndFailureEmpties) {
  runCases<AccessType>("all", {
                                  {"Everyone", "all", ""},
                                  {"access-control-list", "acl", ""},
                                  {"LOGGED-IN", "logged_in", ""},
                                  {"nobody", "", "'nobody' is not a known access type"},
                              });
}

// The last three cases fail at different steps: "administrator" is a known role that may not be
// the default, "" is refused before any role lookup, and "owner" is not a role at all. The refused
// role is quoted in lower case because the text is folded first.
TEST(DefaultAuthRoleTest, AcceptsViewerOrPublisherInAnyCase) {
  runCases<DefaultAuthRole>(
      "viewer", {
                    {"PUBLISHER", "publisher", ""},
                    {"Viewer", "viewer", ""},
                    {"ADMINISTRATOR", "", "Authorization.DefaultUserRole cannot be 'administrator'"},
                    {"", "", "Authorization.DefaultUserRole cannot be empty."},
                    {"owner", "", "Unable to parse Authorization.DefaultUserRole: Unrecognized auth role."},
                });
  // Parsed again directly because the table compares message text only, while errors::Is needs the
  // error object to find the wrapped cause.
  DefaultAuthRole role;
  Status st = role.UnmarshalText("owner");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), auth::authroles::ErrUnrecognizedAuthRole));
  EXPECT_EQ(DefaultAuthRole("publisher").AuthRole(), auth::authroles::AuthRolePublisher);
}

// Both tables start from the value that allows both identifiers, so a kept value is easy to tell
// from an emptied one. "ID" shows that a prefix of a valid name is not enough.
TEST(URIIdTypeTest, UpperCasesAndKeepsPreviousValueOnFailure) {
  runCases<URIIdType>(
      "ID_AND_GUID",
      {
          {"id_only", "ID_ONLY", ""},
          {"guid_only", "GUID_ONLY", ""},
          {"ID", "ID_AND_GUID",
           "cannot parse URIIdType string 'ID'; valid values are 'ID_ONLY', 'GUID_ONLY', or 'ID_AND_GUID'"},
          {"\u0131d_only", "ID_ONLY", ""},  // dotless i upper-cases to I
      });
  // "GUID_ONLY" is valid for the other kind but not for this one, so the two sets of names must
  // stay separate.
  runCases<VariantURIIdType>(
      "ID_AND_KEY",
      {
          {"Key_Only", "KEY_ONLY", ""},
          {"GUID_ONLY", "ID_AND_KEY",
           "cannot parse VariantURIIdType string 'GUID_ONLY'; valid values are 'ID_ONLY', 'KEY_ONLY', or "
           "'ID_AND_KEY'"},
      });

  struct Allowed {
    std::string text;
    // Here other stands for the GUID answer.
    bool id, other;
  };
  for (const Allowed& c : std::vector<Allowed>{{"ID_ONLY", true, false}, {"GUID_ONLY", false, true},
                                               {"ID_AND_GUID", true, true}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(URIIdType(c.text).IsIdAllowed(), c.id);
    EXPECT_EQ(URIIdType(c.text).IsGuidAllowed(), c.other);
  }
  EXPECT_TRUE(VariantURIIdType("KEY_ONLY").IsKeyAllowed());
  EXPECT_FALSE(VariantURIIdType("KEY_ONLY").IsIdAllowed());
}

TEST(CrateyardManylinuxVersionTest, WholeTextMustMatchCaseSensitively) {
  // Expects q already quoted and escaped, as %q prints it: a newline in the input appears as a
  // backslash and an n in the message.
  auto bad = [](const std::string& q) {
    return "invalid CrateyardManylinuxVersion " + q +
           ": must match manylinux_<major>_<minor> (e.g. manylinux_2_28)";
  };
  // The rows each break one part of the rule: letter case, the missing second number, a trailing
  // newline and leading text. Neither end of the text may carry anything extra.
  runCases<CrateyardManylinuxVersion>("manylinux_2_28", {
                                                            {"manylinux_2_17", "manylinux_2_17", ""},
                                                            {"Manylinux_2_28", "", bad("\"Manylinux_2_28\"")},
                                                            {"manylinux_2", "", bad("\"manylinux_2\"")},
                                                            {"manylinux_2_28\n", "", bad("\"manylinux_2_28\\n\"")},
                                                            {"x manylinux_2_28", "", bad("\"x manylinux_2_28\"")},
                                                        });
}

}  // namespace
}  // namespace halyard::config
