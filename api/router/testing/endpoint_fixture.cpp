/*
 * Prepares what an endpoint test runs on: a published configuration, confirmed users and a running
 * ApiServer. SetUp publishes cfg_, a test may then change it, and Serve publishes it again and
 * starts the server over store_. Serve without arguments first builds its services with
 * PasswordRouteServices.
 */
#include "api/router/testing/endpoint_fixture.h"

#include "api/permissions/permission_checker.h"
#include "auth/providers/password/password.h"
#include "branding/branding.h"
#include "mailsender/factory.h"
#include "tasks/manager.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/debug_logger.h"

namespace halyard::api::router::testing {

Result<RouteServices> PasswordRouteServices(std::shared_ptr<store::Store> store) {
  HY_TRY_ASSIGN(auto provider, auth::providers::password::NewAuthProvider(
                                   store, std::make_shared<auth::authcontext::PostLoginEnforcerSlice>()));
  RouteServices services;
  services.cstore = store;
  services.provider = provider;
  services.permissions = permissions::NewPermissionChecker(permissions::NewPermissionStore(store), provider);
  services.taskManager = ::halyard::tasks::NewManager();
  services.brandingService = branding::NewService();
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  services.msf = mailsender::NewMailSenderFactory(store, nullptr, logger, std::make_shared<zqlog::DebugLogger>(logger, 17));
  return services;
}

void EndpointTest::SetUp() {
  IdentityTest::SetUp();
  cfg_ = config::NewDefaultConfiguration().value();
  config::SetConfig(cfg_);
}

// The reverse of the setup: the server stops while the configuration and the store are still there
// for requests in progress.
void EndpointTest::TearDown() {
  server_.reset();
  config::SetConfig(nullptr);
  IdentityTest::TearDown();
}

store::UserRecord EndpointTest::Confirmed(const std::string& name, const std::string& role) {
  store::UserRecord u = MakeUser(name, name, role);
  EXPECT_TRUE(store::ConfirmUser(*store_, u.Id));
  // ConfirmUser gets just the id and changes the stored user, so the copy made before it is
  // brought in line by hand.
  u.Confirmed = true;
  return u;
}

void EndpointTest::Serve() {
  auto services = PasswordRouteServices(store_);
  ASSERT_TRUE(services) << services.error().Message();
  Serve(*services);
}

void EndpointTest::Serve(const RouteServices& services, std::span<const EndpointMaker> endpoints) {
  // Publishing again makes a cfg_ that the test replaced after SetUp take effect before the server
  // starts.
  config::SetConfig(cfg_);
  auto s = ApiServer::Start(services, store_, endpoints);
  ASSERT_TRUE(s) << s.error().Message();
  server_ = std::move(*s);
}

}  // namespace halyard::api::router::testing
