// Fixture of the API endpoint tests: a store on each back end, confirmed
// users, and the API service over the password provider behind ApiServer.
// cfg_ is published from SetUp on; a test changes it before Serve.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "api/router/endpoints.h"
#include "api/router/testing/api_server.h"
#include "config/configuration.h"
#include "store/testing/identity_test_fixture.h"
#include "util/errors.h"

namespace halyard::api::router::testing {

// The services an endpoint needs over store: the password provider, a
// permission checker, a task manager, branding and a mail sender factory
// that logs into a capturing logger. Fails only when the provider does.
[[nodiscard]] Result<RouteServices> PasswordRouteServices(std::shared_ptr<store::Store> store);

class EndpointTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A stored user with the role, already confirmed.
  store::UserRecord Confirmed(const std::string& name, const std::string& role);
  // Publishes cfg_ and serves services (PasswordRouteServices when left
  // out) with the given makers into server_.
  void Serve();
  void Serve(const RouteServices& services, std::span<const EndpointMaker> endpoints = EndpointList());

  std::shared_ptr<config::Configuration> cfg_;
  std::unique_ptr<ApiServer> server_;
};

}  // namespace halyard::api::router::testing
