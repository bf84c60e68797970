/*
 * Checks the validators from the outside by reducing each result to one integer, so that status
 * and text results fit the same table. The table test covers accepted and refused values per
 * field, the second test covers the texts that a successful matching returns, and the last one
 * looks inside the error for its message and HTTP status.
 */
#include "api/environments/helpers/validators.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/api_error.h"

namespace halyard::api::environments::helpers {
namespace {

// 0 when valid, else the code of the user API error.
template <typename T>
int CodeOf(const std::expected<T, Error>& r) {
  if (r) return 0;
  const ApiError* e = AsApiError(r.error());
  // An error that is no user API error gives -1, which no case expects, so an internal error
  // cannot pass for a refused field.
  if (e == nullptr || !e->IsUser) return -1;
  return e->Code;
}

TEST(ValidatorsTest, FieldRulesGiveTheirApiErrors) {
  std::string eightyBytes;
  // This makes 40 characters but 80 bytes. The title limit is 64, so the expected 168 shows that
  // bytes are counted and not characters.
  for (int i = 0; i < 40; ++i) eightyBytes += "\xc3\xa9";  // 40 two-byte characters
  std::string description4096;
  // 1024 rounds of four bytes give exactly 4096 bytes, with a line feed at the end of each round.
  for (int i = 0; i < 1024; ++i) description4096 += "abc\n";

  struct Case {
    const char* label;
    std::function<int()> run;
    int want;
  };
  // The lambdas that capture by reference read the two strings built above, so the table must not
  // outlive them. Each case runs its validator only when the loop calls it, inside the trace that
  // names it.
  const std::vector<Case> cases = {
      {"title ok", [] { return CodeOf(EnforceValidTitle("Team image")); }, 0},
      {"title empty (null or absent)", [] { return CodeOf(EnforceValidTitle("")); }, 168},
      {"title 80 bytes", [&] { return CodeOf(EnforceValidTitle(eightyBytes)); }, 168},
      {"description 4096 with newlines", [&] { return CodeOf(EnforceValidDescription(description4096)); }, 0},
      {"description tab", [] { return CodeOf(EnforceValidDescription("a\tb")); }, 169},
      {"description empty", [] { return CodeOf(EnforceValidDescription("")); }, 0},
      {"cluster lower case", [] { return CodeOf(EnforceValidClusterName("kubernetes")); }, 170},
      {"cluster ok", [] { return CodeOf(EnforceValidClusterName("Kubernetes")); }, 0},
      {"name with registry and tag", [] { return CodeOf(EnforceValidName("ghcr.io/team/image:1.0")); }, 0},
      {"name with space", [] { return CodeOf(EnforceValidName("my image")); }, 171},
      {"name empty", [] { return CodeOf(EnforceValidName("")); }, 171},
      {"supervisor empty", [] { return CodeOf(EnforceValidSupervisorPath("")); }, 0},
      {"supervisor with blank", [] { return CodeOf(EnforceValidSupervisorPath("/bin/wrap --x")); }, 0},
      {"supervisor line feed", [] { return CodeOf(EnforceValidSupervisorPath("/bin/wrap\n")); }, 177},
      {"matching capital", [] { return CodeOf(NormalizeEnvironmentMatchingType("Any")); }, 172},
      {"path root", [] { return CodeOf(NormalizeInstallationPath("/")); }, 0},
      {"path plain", [] { return CodeOf(NormalizeInstallationPath("/opt/python/3.11/bin/python3")); }, 0},
      {"path trailing slash", [] { return CodeOf(NormalizeInstallationPath("/opt/")); }, 173},
      {"path doubled slash", [] { return CodeOf(NormalizeInstallationPath("/opt//python")); }, 173},
      {"path dot", [] { return CodeOf(NormalizeInstallationPath("/opt/./python")); }, 173},
      {"path dot-dot", [] { return CodeOf(NormalizeInstallationPath("/opt/../python")); }, 173},
      {"path relative", [] { return CodeOf(NormalizeInstallationPath("opt/python")); }, 173},
      {"path empty", [] { return CodeOf(NormalizeInstallationPath("")); }, 173},
      {"version three numbers", [] { return CodeOf(EnforceValidInstallationVersion("3.11.4")); }, 0},
      {"version with suffix", [] { return CodeOf(EnforceValidInstallationVersion("4.3.2-patched")); }, 0},
      {"version two numbers", [] { return CodeOf(EnforceValidInstallationVersion("3.11")); }, 174},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // EXPECT rather than ASSERT lets the remaining cases run after one fails.
    EXPECT_EQ(c.run(), c.want);
  }
}

TEST(ValidatorsTest, MatchingIsNormalisedToAny) {
  // The fallback "?" equals none of the expected texts, so a refused value fails the comparison
  // instead of being read as a result.
  EXPECT_EQ(NormalizeEnvironmentMatchingType("").value_or("?"), "any");
  EXPECT_EQ(NormalizeEnvironmentMatchingType("exact").value_or("?"), "exact");
  EXPECT_EQ(NormalizeEnvironmentMatchingType("none").value_or("?"), "none");
}

TEST(ValidatorsTest, ErrorCarriesTheTableMessageNotTheCheckReason) {
  auto st = EnforceValidTitle("");
  // This has to stop the test on failure, because calling error() on a successful result is
  // undefined.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "The title must be between 1 and 64 characters.");
  const ApiError* e = AsApiError(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ResponseCode, 400);
}

}  // namespace
}  // namespace halyard::api::environments::helpers
