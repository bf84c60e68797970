#include "cerrors/cerrors.h"

#include <gtest/gtest.h>

#include "util/fmt.h"

namespace halyard::cerrors {
namespace {

TEST(RebuildError, ProgressTextNamesKnownRuntimesOnly) {
  struct Case {
    int kind;
    const char* progress;
  } cases[] = {
      {1, "Updating this content to run with the current version of R. This may take a few minutes."},
      {2, "Updating this content to run with the current version of Python. This may take a few minutes."},
      {3, "Updating this content to run with the current version of Scrivel. This may take a few minutes."},
      {4, "Updating this content to run with the current version of TensorFlow. This may take a few minutes."},
      {0, "Updating this content. This may take a few minutes."},
      {7, "Updating this content. This may take a few minutes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Error err = NewRebuildError(static_cast<RuntimeKind>(c.kind));
    const auto* p = errors::As<ProgressError>(err);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Progress(), c.progress);
    EXPECT_EQ(p->Title(), "Updating content...");
    EXPECT_EQ(err.Message(), "The packages for this content are out-of-date.");
  }
  EXPECT_EQ(errors::As<ProgressError>(NewRebuildError())->Progress(),
            "Updating this content. This may take a few minutes.");
}

TEST(InconsistentVersionError, TensorFlowAndUnknownKindsUseRuntimeWording) {
  const std::string tail =
      " installation has changed its reported version. This is likely the result of a system update. "
      "Orvane Halyard needs to be restarted. Please contact the server administrator.";
  struct Case {
    int kind;
    std::string subject;
  } cases[] = {{1, "An R"}, {2, "A Python"}, {3, "A Scrivel"}, {4, "A runtime"}, {0, "A runtime"}, {9, "A runtime"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Error err = NewInconsistentVersionError(static_cast<RuntimeKind>(c.kind));
    const auto* d = errors::As<DescriptiveError>(err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(err.Message(), c.subject + " installation reported an unexpected version.");
    EXPECT_EQ(d->Error(), err.Message());
    EXPECT_EQ(d->Description(), c.subject + tail);
    EXPECT_EQ(d->Code(), 503);
  }
}

TEST(LoginAgainError, IsALinkingErrorToTheLoginPage) {
  Error err = NewLoginAgainError();
  const auto* l = errors::As<LinkingError>(err);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->Code(), 403);
  EXPECT_EQ(err.Message(), "Please Log In Again");
  EXPECT_EQ(l->Description(),
            "For security purposes, you are required to log in again when running an application as the current user");
  EXPECT_EQ(l->Link(), (LinkingError::LinkTarget{"__login__", "Log in and return to this content", "url"}));
  EXPECT_TRUE(IsDescriptiveError(err));
}

TEST(ErrorKindChecks, LookAtTheErrorItselfNotItsCauses) {
  Error rebuild = NewRebuildError();
  Error descriptive = NewDescriptiveError(404, "Not here", "Nothing at this address.");
  EXPECT_EQ(descriptive.Message(), "Not here");
  EXPECT_EQ(errors::As<DescriptiveError>(descriptive)->Code(), 404);

  EXPECT_TRUE(IsRebuildError(rebuild));
  EXPECT_TRUE(IsProgressError(rebuild));
  EXPECT_FALSE(IsDescriptiveError(rebuild));
  EXPECT_TRUE(IsDescriptiveError(descriptive));
  EXPECT_FALSE(IsProgressError(descriptive));
  EXPECT_FALSE(IsRebuildError(descriptive));
  EXPECT_FALSE(IsDescriptiveError(NewStartupError("The application exited before accepting connections.")));

  Error wrapped = Errorf("worker failed: %w", rebuild);
  EXPECT_FALSE(IsRebuildError(wrapped));
  EXPECT_FALSE(IsProgressError(wrapped));
  EXPECT_FALSE(IsDescriptiveError(Errorf("page: %w", descriptive)));
  // Still reachable for callers that do want the cause chain.
  EXPECT_NE(errors::As<ProgressError>(wrapped), nullptr);
}

TEST(FromExitStatus, MapsTheFourRuntimeStatuses) {
  auto r = FromExitStatus(13);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(IsRebuildError(*r));
  EXPECT_EQ(errors::As<rebuildError>(*r)->Kind(), RuntimeKind::R);

  auto rv = FromExitStatus(14);
  ASSERT_TRUE(rv.has_value());
  EXPECT_EQ(rv->Message(), "An R installation reported an unexpected version.");

  auto py = FromExitStatus(15);
  ASSERT_TRUE(py.has_value());
  EXPECT_EQ(errors::As<rebuildError>(*py)->Kind(), RuntimeKind::Python);

  auto pyv = FromExitStatus(16);
  ASSERT_TRUE(pyv.has_value());
  EXPECT_EQ(pyv->Message(), "A Python installation reported an unexpected version.");

  for (int status : {0, 1, 12, 17}) {
    SCOPED_TRACE(status);
    EXPECT_FALSE(FromExitStatus(status).has_value());
  }
}

}  // namespace
}  // namespace halyard::cerrors
