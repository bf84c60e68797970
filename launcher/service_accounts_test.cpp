/*
 * Checks the fixed manager's answers with validation off and with it on.
 */
#include "launcher/service_accounts.h"

#include <gtest/gtest.h>

namespace halyard::launcher {
namespace {

TEST(StaticServiceAccountManager, ValidationOffAcceptsEveryNameOnElseMembership) {
  StaticServiceAccountManager off("", {}, false, false);
  EXPECT_TRUE(off.IsValid("anything"));
  EXPECT_EQ(off.ServiceAccounts().value(), std::vector<std::string>{});
  // An empty default account still comes back as a present value, not as nullopt.
  EXPECT_EQ(off.DefaultAccount(), std::optional<std::string>(""));
  EXPECT_FALSE(off.ContentServiceAccountsEnabled());

  StaticServiceAccountManager on("default", {"default", "reports"}, true, true);
  EXPECT_TRUE(on.IsValid("reports"));
  // The match is exact, so a difference in case is enough to refuse a name.
  EXPECT_FALSE(on.IsValid("Reports"));
  EXPECT_FALSE(on.IsValid("other"));
  EXPECT_TRUE(on.ContentServiceAccountsEnabled());
}

}  // namespace
}  // namespace halyard::launcher
