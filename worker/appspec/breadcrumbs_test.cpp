/*
 * Checks that the empty list gives no arguments and that two names give four, each name directly
 * after its own "-w".
 */
#include "worker/appspec/breadcrumbs.h"

#include <gtest/gtest.h>

namespace halyard::worker::appspec {
namespace {

TEST(WarningMessages, EachNameBecomesAWarningOptionInOrder) {
  EXPECT_TRUE(NoopWarnings.CommandArgs().empty());
  WarningMessages w({"python-matching", "r-matching"});
  EXPECT_EQ(w.CommandArgs(), (std::vector<std::string>{"-w", "python-matching", "-w", "r-matching"}));
}

}  // namespace
}  // namespace halyard::worker::appspec
