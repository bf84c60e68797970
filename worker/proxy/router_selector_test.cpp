/*
 * Checks the choice by comparing addresses, for both flag values, and the error when either router
 * is null.
 */
#include "worker/proxy/router_selector.h"

#include <gtest/gtest.h>

namespace halyard::worker::proxy {
namespace {

// The answers are empty because the selector never calls them; only the object's identity matters.
struct fixedRouter : ContentRouter {
  std::vector<launcher::ExposedPort> ExposedPorts() const override { return {}; }
  std::shared_ptr<job::hostport::HostPorter> HostPorter() const override { return nullptr; }
};

TEST(ContentRouterSelector, ProxyOnlyWithSessionTLS) {
  fixedRouter proxy, server;
  EXPECT_EQ(*NewContentRouterSelector(true)->Select(&proxy, &server), &proxy);
  EXPECT_EQ(*NewContentRouterSelector(false)->Select(&proxy, &server), &server);
  // Under both flag values a null must fail, including when the null router is the one the flag
  // would not pick.
  for (bool enabled : {true, false}) {
    auto r = NewContentRouterSelector(enabled)->Select(&proxy, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "proxy and server must be non-nil");
    EXPECT_FALSE(NewContentRouterSelector(enabled)->Select(nullptr, &server).has_value());
  }
}

}  // namespace
}  // namespace halyard::worker::proxy
