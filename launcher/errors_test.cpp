/*
 * Checks the text and chain of launcher failures, and which errors UserFacingError replaces.
 */
#include "launcher/errors.h"

#include <gtest/gtest.h>

#include "util/fmt.h"

namespace halyard::launcher {
namespace {

TEST(LauncherError, PrintsMessageAndCauseAndKeepsTheChain) {
  halyard::Error transport = errors::New("dial tcp 127.0.0.1:5559: connection refused");
  halyard::Error err = NewError("Cannot get job", transport);
  EXPECT_EQ(err.Message(), "Launcher error: Cannot get job: dial tcp 127.0.0.1:5559: connection refused");
  EXPECT_TRUE(errors::Is(err, transport));
  const Error* rec = errors::As<Error>(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->GetMessage(), "Cannot get job");
  // SameAs asks for the identical error, not just equal text.
  EXPECT_TRUE(rec->Cause().SameAs(transport));
}

TEST(LauncherError, UsersSeeTheFixedTextOnlyForLauncherFailures) {
  halyard::Error plain = errors::New("disk full");
  // Without a launcher record in the chain the error passes through unchanged.
  EXPECT_TRUE(UserFacingError(plain).SameAs(plain));
  // The launcher record lies two %w wraps deep, so looking at the outermost error alone would miss
  // it.
  halyard::Error deep = Errorf("starting worker: %w", Errorf("submit: %w", NewError("Cannot submit job", plain)));
  EXPECT_TRUE(UserFacingError(deep).SameAs(ClientError));
  EXPECT_EQ(ClientError.Message(), "A launcher failure occurred. Please contact your administrator.");
}

}  // namespace
}  // namespace halyard::launcher
