/*
 * Checks how the Python holders order, look up and match installations, and the exact error texts
 * they give. Most tests fill a holder through the holder() helper with made-up paths, which works
 * because adding and matching don't need the executables to exist. Errors are compared both by
 * text and by errors::Is, since a similar text doesn't imply the same sentinel.
 */
#include "python/hold.h"

#include <gtest/gtest.h>

#include "python/engine_hold.h"
#include "python/errors.h"
#include "versioning/errors.h"
#include "zqlog/capturing_logger.h"

namespace halyard::python {
namespace {

using versioning::InstallationPtr;
using versioning::NewInstallation;
using versioning::NewVersionConstraint;
using versioning::Version;

// Add receives the whole list at once. The helper returns a value, so it can't use ASSERT; a mode
// name that fails would be dereferenced right after the failed check, so pass known names only.
std::shared_ptr<HoldPy> holder(std::string_view matching, std::vector<InstallationPtr> ins) {
  auto h = NewHoldPy(matching);
  EXPECT_TRUE(h.has_value());
  (*h)->Add(ins);
  return *h;
}

TEST(HoldPy, OrdersByVersionThenPathAndGetsExactly) {
  auto h = holder("nearest", {NewInstallation("/usr/bin/python3.11", Version(3, 11, 4)),
                              NewInstallation("/opt/python/3.12.1/bin/python", Version(3, 12, 1)),
                              NewInstallation("/opt/python/3.11.4/bin/python", Version(3, 11, 4))});
  std::vector<std::string> order;
  for (const auto& i : h->All()) order.push_back(i->Executable());
  // The two 3.11.4 entries tie on version, so the path decides: "/opt" sorts before "/usr". 3.12.1
  // comes last although it was added second.
  EXPECT_EQ(order, (std::vector<std::string>{"/opt/python/3.11.4/bin/python", "/usr/bin/python3.11",
                                             "/opt/python/3.12.1/bin/python"}));
  EXPECT_EQ(h->Latest()->Executable(), "/opt/python/3.12.1/bin/python");
  // Get finds the version inside a longer text. With two installations of 3.11.4 it returns the
  // first in holder order.
  auto got = h->Get("Python 3.11.4 (main)");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Executable(), "/opt/python/3.11.4/bin/python");
  // A list handed out is a copy.
  auto all = h->All();
  all.clear();
  EXPECT_EQ(h->All().size(), 3u);
}

TEST(HoldPy, MatchesByModeSpecifiersAndRefusesOldPython) {
  const std::vector<InstallationPtr> minor = {NewInstallation("/a", Version(3, 10, 2)),
                                              NewInstallation("/b", Version(3, 10, 9)),
                                              NewInstallation("/c", Version(3, 11, 1))};
  const std::vector<InstallationPtr> oldAndNew = {NewInstallation("/old", Version(3, 7, 9)),
                                                  NewInstallation("/new", Version(3, 12, 1))};
  // A want that starts with "/" is the expected executable; anything else is the full error text.
  struct Case {
    std::vector<InstallationPtr> ins;
    std::string version, specifiers;
    std::string want;  // executable, or the error text
  } cases[] = {
      {minor, "3.10.5", "", "/b"},
      {minor, "3.10.12", "", "/b"},
      {minor, "3.9.1", "",
       "Unable to find a compatible version of Python: No known installation matching major.minor version of 3.9.1"},
      {oldAndNew, "3.11.0", ">=3.7", "/new"},
      {{oldAndNew[0]}, "3.11.0", ">=3.7", "Unable to find a compatible version of Python: 3.11.0 (>=3.7)"},
      {minor, "2.7.18", "", "Unable to find a compatible version of Python: Orvane Halyard no longer supports Python 2."},
      {minor, "3.7.2", "", "Unable to find a compatible version of Python: Orvane Halyard requires Python 3.8 or higher."},
      {minor, "", ">=3.8", "Unable to find a compatible version of Python: unknown (>=3.8)"},
      {{}, "3.10.5", "", "Unable to find a compatible version of Python: No available installations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.specifiers);
    // In major-minor mode 3.10.5 picks the newest 3.10, here 3.10.9, and 3.10.12 gets the same one
    // although it is older than asked. When specifiers are given they decide: 3.11.0 with ">=3.7"
    // yields 3.12.1. Alone, 3.7.9 satisfies that specifier too but is still refused for being
    // under 3.8.
    auto h = holder("major-minor", c.ins);
    auto got = h->Match(NewVersionConstraint(c.version, c.specifiers).constraint);
    if (c.want.starts_with("/")) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ((*got)->Executable(), c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(errors::Is(got.error(), ErrNoMatchingInstallation));
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(HoldPy, GetRefusesUnsupportedAndUnparsableVersions) {
  auto h = holder("exact", {NewInstallation("/a", Version(3, 11, 4))});
  auto py2 = h->Get("2.7.18");
  ASSERT_FALSE(py2.has_value());
  EXPECT_EQ(py2.error().Message(),
            "Unable to find a compatible version of Python for 2.7.18: Orvane Halyard no longer supports Python 2.");
  // Get's refusal of an unsupported version reads much like a matching failure but doesn't wrap
  // the sentinel, so callers can't tell the two apart by the start of the text.
  EXPECT_FALSE(errors::Is(py2.error(), ErrNoMatchingInstallation));
  auto bad = h->Get("three");
  ASSERT_FALSE(bad.has_value());
  // Text without a version fails with the parser's own sentinel, before any search.
  EXPECT_TRUE(errors::Is(bad.error(), versioning::ErrInvalidVersion));
  auto missing = h->Get("3.11.5");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "Unable to find a compatible version of Python: No known installation with version 3.11.5");
}

TEST(HoldPy, UnknownModeAndDisabledHolder) {
  auto bad = NewHoldPy("closest");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "Server.PythonVersionMatching is configured as 'closest' which is not a known version matching algorithm");

  auto off = DisabledHoldPy();
  // The disabled holder is shared by the whole process, so Add must keep nothing; otherwise the
  // entry would show up for its other users.
  off->Add({NewInstallation("/a", Version(3, 11, 4))});
  EXPECT_TRUE(off->All().empty());
  EXPECT_EQ(off->Latest(), nullptr);
  EXPECT_EQ(off->Matching(), "exact");
  EXPECT_EQ(off->Get("3.11.4").error().Message(), "Can't get installation by version because Python is disabled");
  EXPECT_EQ(off->Match(NewVersionConstraint("3.11.4", "").constraint).error().Message(),
            "Can't match version to installation because Python is disabled");
}

TEST(HoldPy, EngineHolderNamesTheCommandItCouldNotLocate) {
  auto log = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  auto missing = NewEngineHoldPy(*log, "/nonexistent/bin/python");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "Could not locate a Python installation using '/nonexistent/bin/python'");
  // A shell is accepted here, so this holder takes an executable that exists without asking
  // whether it is Python. The test thus needs no interpreter on the host.
  auto found = NewEngineHoldPy(*log, "/bin/sh");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->Latest()->Executable(), "/bin/sh");
  // Just one line is logged: the failed lookup before it reports through its error alone.
  EXPECT_EQ(log->Messages(), std::vector<std::string>{"Using Python at /bin/sh"});
}

}  // namespace
}  // namespace halyard::python
