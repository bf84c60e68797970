/*
 * Runs the account manager against a fake API server and follows its list through three stages:
 * the first refresh, a label taken away and a server that is gone. A second thread refreshes every
 * 100 ms while the test thread polls IsValid, so readers and writer meet at the lock. The
 * refreshing thread ends when its context is cancelled, so cancel has to come before join.
 */
#include "kubernetes/service_accounts.h"

#include <gtest/gtest.h>

#include <thread>

#include "kubernetes/config.h"
#include "kubernetes/resources.h"
#include "kubernetes/testing/fake_cluster.h"
#include "logger/debug/regions.h"
#include "util/testing/fs.h"
#include "zqlog/debug_logger.h"

namespace halyard::kubernetes {
namespace {

using json = nlohmann::json;

TEST(KubernetesServiceAccounts, OnlyLabelledAccountsOfTheLastGoodListingAreValid) {
  util::testing::TempDir dir;
  // Held by pointer so that the test can end the server midway with reset.
  auto fake = std::make_unique<testing::FakeCluster>(dir / "fake");
  const std::string label = ServiceAccountLabelKey();
  EXPECT_EQ(label, "halyard.orvane.io/service-account");
  fake->Put("serviceaccounts", "ns1", "empty-value", json{{"metadata", {{"labels", {{label, ""}}}}}});
  fake->Put("serviceaccounts", "ns1", "labelled", json{{"metadata", {{"labels", {{label, "yes"}}}}}});
  fake->Put("serviceaccounts", "ns1", "plain", json::object());
  // Same label, other namespace: the client is made for "ns1", so this account must not appear.
  fake->Put("serviceaccounts", "other", "elsewhere", json{{"metadata", {{"labels", {{label, ""}}}}}});
  auto cfg = LoadKubeconfig(fake->WriteKubeconfig());
  ASSERT_TRUE(cfg);
  ServiceAccountManager m(zqlog::NewDebugLogger(logger::debug::Kubernetes), NewKubernetesClient("ns1", *cfg),
                          std::make_shared<std::shared_mutex>());
  EXPECT_TRUE(m.ContentServiceAccountsEnabled());
  EXPECT_EQ(m.DefaultAccount(), std::nullopt);
  EXPECT_FALSE(m.IsValid("labelled"));  // nothing before the first refresh
  EXPECT_TRUE(m.ServiceAccounts()->empty());

  auto [ctx, cancel] = WithCancel(halyard::Context::Background());
  std::thread refresher([&m, c = ctx] { m.Run(c, std::chrono::milliseconds(100)); });
  // The first listing runs on the other thread, so this polls up to 100 times at 20 ms, about 2 s.
  for (int i = 0; i < 100 && !m.IsValid("labelled"); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(*m.ServiceAccounts(), (std::vector<std::string>{"empty-value", "labelled"}));
  // "Labelled" differs from a valid name only in case, so the comparison has to be exact.
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {{"empty-value", true}, {"labelled", true}, {"Labelled", false}, {"plain", false}, {"elsewhere", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.IsValid(c.name), c.valid);
  }

  // Removing the label takes effect with the next refresh.
  fake->Put("serviceaccounts", "ns1", "labelled", json::object());
  for (int i = 0; i < 100 && m.IsValid("labelled"); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(m.IsValid("labelled"));
  // A cluster that stops answering leaves the last list in force.
  fake.reset();
  // Three intervals of 100 ms give refreshes time to fail before the list is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(m.IsValid("empty-value"));
  cancel();
  refresher.join();
}

}  // namespace
}  // namespace halyard::kubernetes
