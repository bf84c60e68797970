/*
 * Runs the factory's runner for each mode number from 0 to 21 and expects failure for 2 and 13
 * alone.
 */
#include "worker/preflight.h"

#include <gtest/gtest.h>

namespace halyard::worker {
namespace {

TEST(PreflightFactory, OnlyInteractiveDocumentsNeedTheMissingPrerender) {
  auto factory = NewPreflightFactory();
  for (int n = 0; n <= 21; n++) {
    // Adds the mode number to a failure's output, since the loop shares its assertions.
    SCOPED_TRACE(n);
    AppSpec spec;
    spec.Mode = apptypes::AppMode(n);
    Status st = factory->NewRunner(spec.Mode)->Run(job::jogger::NewLogger(), spec);
    if (n == 2 || n == 13) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "pre-rendering is not included in this build");
    } else {
      EXPECT_TRUE(st);
    }
  }
}

}  // namespace
}  // namespace halyard::worker
