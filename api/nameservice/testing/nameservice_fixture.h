// The fixture of the name-service endpoint tests: a shared run-as group
// "runners" of gid 997, a viewer "nss" and an administrator "ada" with
// accounts 20001 and 20002 (stored with other gids), requests by the
// viewer's key.
#pragma once

#include <string>

#include "api/router/testing/endpoint_fixture.h"
#include "api/router/testing/json_reply.h"
#include "config/accessors.h"
#include "store/nameservice.h"

namespace halyard::api::nameservice {
namespace {

class NameServiceTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    store::SetSharedRunAsGroupIdSource([] { return 997u; });
    cfg_->Applications.SharedRunAsUnixGroup = "runners";
    config::SetSharedRunAsUnixGroupId(cfg_->Applications, 997);
    reader_ = Confirmed("nss", "viewer");
    admin_ = Confirmed("ada", "administrator");
    store::NSSPosixUser a{reader_.Id, 20001, 5, "nss"};
    store::NSSPosixUser b{admin_.Id, 20002, 6, "ada"};
    ASSERT_TRUE(store::CreateNSSPosixUser(*store_, a));
    ASSERT_TRUE(store::CreateNSSPosixUser(*store_, b));
  }
  void TearDown() override {
    store::SetSharedRunAsGroupIdSource(nullptr);
    EndpointTest::TearDown();
  }
  router::testing::JsonReply Get(const std::string& path, const std::string& auth = "") const {
    return router::testing::ParseJsonReply(
        server_->Do("GET", "/__api__/v1/nameservice" + path, "", {auth.empty() ? key(reader_) : auth}));
  }
  static std::string key(const store::UserRecord& u) { return "X-Test-Key-User: " + std::to_string(u.Id); }

  store::UserRecord reader_, admin_;
};

}  // namespace
}  // namespace halyard::api::nameservice
