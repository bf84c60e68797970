/*
 * Checks the conversion of run-as errors, the default validator against real host accounts, and
 * the list of containerizable modes. All three tests hand their Status to expectApiError, which
 * compares the API code and the message. The conversion test uses errors it makes itself, while
 * the validator test depends on the host's account database.
 */
#include "api/apps/v1/run_as_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/api_error.h"
#include "apps/runas/permitted.h"
#include "util/fmt.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::api::apps::v1 {
namespace {

namespace runas = halyard::apps::runas;
using worker::apptypes::AppMode;

// want 0: passes; -1: fails with the error unchanged (no ApiError).
void expectApiError(const Status& got, int want, const std::string& message) {
  if (want == 0) {
    EXPECT_TRUE(got) << got.error().Message();
    return;
  }
  // Stops the helper before got.error() is read from a passing Status. It ends only this helper,
  // so the caller's loop goes on to its next case.
  ASSERT_FALSE(got);
  const ApiError* e = AsApiError(got.error());
  if (want < 0) {
    EXPECT_EQ(e, nullptr);
  } else {
    ASSERT_NE(e, nullptr) << got.error().Message();
    EXPECT_EQ(e->Code, want);
    // Each converted refusal must be a user error answered with 400, whatever its code.
    EXPECT_TRUE(e->IsUser);
    EXPECT_EQ(e->ResponseCode, 400);
  }
  EXPECT_EQ(got.error().Message(), message);
}

TEST(RunAsChecksTest, ConvertsEachRefusalKindFromTheCauseChain) {
  const Error internal = runas::NewRunAsInternalError("lookup failed");
  struct Case {
    const char* name;
    Status err;
    int want;
    std::string message;
  };
  // "wrapped user" expects "deep" and not "checking: deep", since the message is taken from the
  // inner error. The last two rows have no API kind and must keep their text.
  const Case cases[] = {
      {"none", Ok(), 0, ""},
      {"system", Unexpected(runas::NewRunAsSystemError("Attempted use of a prohibited Unix account.")), 56,
       "User: svc; err: Attempted use of a prohibited Unix account."},
      {"user", Unexpected(runas::NewRunAsUserError("no such account")), 57, "no such account"},
      {"group", Unexpected(runas::NewRunAsGroupError("not in the group")), 58, "not in the group"},
      {"wrapped user", Unexpected(Errorf("checking: %w", runas::NewRunAsUserError("deep"))), 57, "deep"},
      {"internal", Unexpected(internal), -1, "lookup failed"},
      {"plain", Unexpected(errors::New("boom")), -1, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectApiError(convertRunAsErrorToAPIError(c.err, "svc"), c.want, c.message);
  }
  Status unchanged = convertRunAsErrorToAPIError(Unexpected(internal), "svc");
  ASSERT_FALSE(unchanged);
  // The very same error has to come back, not merely one with equal text.
  EXPECT_TRUE(errors::Is(unchanged.error(), internal));
}

TEST(RunAsChecksTest, DefaultValidatorChecksTheHostsAccounts) {
  // Accounts every host has: root, and nobody in its own primary group.
  struct Case {
    const char* defaultRunAs;
    const char* appRunAs;
    const char* group;
    int want;
    std::string message;
  };
  // An empty appRunAs falls back to the default, so the second row refuses root as the default and
  // the third refuses it as the item's own account even though the default is acceptable. The last
  // row uses a valid account outside the shared group.
  const Case cases[] = {
      {"nobody", "", "nogroup", 0, ""},
      {"root", "", "nogroup", 56, "User: root; err: Attempted use of a prohibited Unix account."},
      {"nobody", "root", "nogroup", 56, "User: root; err: Attempted use of a prohibited Unix account."},
      {"nobody", "hlx-no-such-account", "nogroup", 57,
       "Account hlx-no-such-account does not reference a valid Unix account; unable to assign permissions to run "
       "content on the server."},
      {"nobody", "", "root", 58,
       "Unix account nobody is not a member of the group root and therefore is ineligible to run content on the "
       "server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.defaultRunAs) + "/" + c.appRunAs + " in " + c.group);
    expectApiError(validateRunAs(c.defaultRunAs, c.appRunAs, c.group), c.want, c.message);
  }
  // A shared group that cannot be looked up stays a server failure.
  Status internal = validateRunAs("nobody", "", "hlx-no-such-group");
  ASSERT_FALSE(internal);
  EXPECT_EQ(AsApiError(internal.error()), nullptr);
  // The internal kind must still be recognisable, which a generic replacement error would lose.
  EXPECT_NE(errors::As<runas::RunAsInternalError>(internal.error()), nullptr);
}

TEST(RunAsChecksTest, ContainerizationOnlyForModesThatRunProcesses) {
  // Goes through the numbers 0 to 20, so accepted and refused modes are both covered.
  for (int n = 0; n <= 20; ++n) {
    store::AppRecord app;
    app.AppMode = AppMode(n);
    const std::string name = worker::apptypes::AppModeToString(app.AppMode);
    SCOPED_TRACE(name);
    // The accepted numbers are written out apart from the list in the code, so a change to either
    // one alone fails the test.
    const bool ok = n == 1 || n == 5 || n == 8 || n == 9 || n == 10 || n == 11 || n == 12 || n == 15 || n == 17 ||
                    n == 19;
    // For an accepted mode the expected message is ignored, because the helper returns early when
    // want is 0.
    expectApiError(validateContainerizationSupported(app), ok ? 0 : 25,
                   "Containerization is not supported for " + name + " content.");
  }
  store::AppRecord staticItem;
  staticItem.AppMode = AppMode::Static;
  expectApiError(validateContainerizationSupported(staticItem), 25,
                 "Containerization is not supported for static content.");
  store::AppRecord unknown;
  // A number outside the known modes is refused like the others, with "unknown" as its name.
  unknown.AppMode = AppMode(99);
  expectApiError(validateContainerizationSupported(unknown), 25,
                 "Containerization is not supported for unknown content.");
}

}  // namespace
}  // namespace halyard::api::apps::v1
