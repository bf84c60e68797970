/*
 * Pins which installation the holders choose and the exact texts of their errors. The matching
 * tests build installations from literal paths and versions, and the engine test resolves /bin/sh
 * in place of R, so no R is needed on the host.
 */
#include "r/hold.h"

#include <gtest/gtest.h>

#include "r/engine_hold.h"
#include "r/errors.h"
#include "zqlog/capturing_logger.h"

namespace halyard::r {
namespace {

using versioning::NewInstallation;
using versioning::NewVersionConstraint;
using versioning::Version;

TEST(HoldR, MatchesByTheConfiguredModeOrBySpecifiers) {
  const std::vector<versioning::InstallationPtr> ins = {NewInstallation("/opt/R/4.3.2/bin/R", Version(4, 3, 2)),
                                                        NewInstallation("/opt/R/4.1.3/bin/R", Version(4, 1, 3))};
  // A want that starts with a slash is the expected executable; otherwise it is the full error
  // message. In nearest mode 4.2.0 goes up to 4.3.2 rather than down to 4.1.3, and 4.4.0, above
  // both, falls back to the newest.
  struct Case {
    std::string matching, version, specifiers, want;
  } cases[] = {
      {"nearest", "4.2.0", "", "/opt/R/4.3.2/bin/R"},
      {"nearest", "4.4.0", "", "/opt/R/4.3.2/bin/R"},
      {"nearest", "4.1.0", "", "/opt/R/4.1.3/bin/R"},
      {"exact", "4.1.2", "", "Unable to find a compatible version of R: No known installation with version 4.1.2"},
      // Specifiers pick the newest that passes, whatever the mode.
      {"exact", "4.1.2", "<4.2", "/opt/R/4.1.3/bin/R"},
      {"nearest", "", ">=4.0", "Unable to find a compatible version of R: unknown (>=4.0)"},
      {"nearest", "4.2.0", ">=5", "Unable to find a compatible version of R: 4.2.0 (>=5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.matching + " " + c.version + " " + c.specifiers);
    auto h = NewHoldR(c.matching);
    ASSERT_TRUE(h.has_value());
    (*h)->Add(ins);
    auto got = (*h)->Match(NewVersionConstraint(c.version, c.specifiers).constraint);
    if (c.want.starts_with("/")) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ((*got)->Executable(), c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // The sentinel is checked apart from the text, since errors::Is must find it beneath the
      // added detail.
      EXPECT_TRUE(errors::Is(got.error(), ErrNoMatchingInstallation));
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(HoldR, GetReadsTheVersionOutOfABannerAndDisabledHolderRefuses) {
  auto h = NewHoldR("nearest");
  ASSERT_TRUE(h.has_value());
  (*h)->Add({NewInstallation("/usr/lib/R/bin/R", Version(4, 2, 2))});
  // The banner also holds a date and a revision number; only 4.2.2 may be taken as the version.
  auto got = (*h)->Get("R version 4.2.2 Patched (2022-11-10 r83330)");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Executable(), "/usr/lib/R/bin/R");
  EXPECT_EQ(NewHoldR("closest").error().Message(),
            "R.VersionMatching is configured as 'closest' which is not a known version matching algorithm");
  // All gives an empty list rather than an error, so a loop over a disabled holder simply does
  // nothing.
  EXPECT_TRUE(DisabledHoldR()->All().empty());
  EXPECT_EQ(DisabledHoldR()->Match({}).error().Message(), "Can't match version to installation because R is disabled");
}

TEST(HoldR, EngineHolderNamesTheCommandItCouldNotLocate) {
  auto log = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  auto missing = NewEngineHoldR(*log, "/nonexistent/bin/r");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "Could not locate an R installation using '/nonexistent/bin/r'");
  auto found = NewEngineHoldR(*log, "/bin/sh");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->Latest()->Executable(), "/bin/sh");
  // One message in total: the failed look-up above logged nothing and reported only through its
  // error.
  EXPECT_EQ(log->Messages(), std::vector<std::string>{"Using R at /bin/sh"});
}

}  // namespace
}  // namespace halyard::r
