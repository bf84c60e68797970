// The fixture of the group endpoint tests: a provider double (any name and
// group capabilities, the directory groups its remote search answers and
// the directory members of each group) behind the API service, three
// signed-in users and the answers as JSON.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "api/router/testing/json_reply.h"
#include "auth/providers/baseprovider/baseprovider.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "store/bind.h"
#include "store/groups.h"
#include "store/testing/identity_test_fixture.h"
#include "util/errors.h"
#include "util/nlohmann_json.h"

namespace halyard::api::groups::v1 {
namespace {

class groupProvider final : public auth::providers::baseprovider::ProviderBase {
 public:
  groupProvider(std::string name, auth::authcontext::ProviderGroupAttributes groups)
      : ProviderBase(nullptr, nullptr), name_(std::move(name)) {
    attrs_.Group = groups;
  }
  auth::authcontext::ProviderAttributes Attributes() override { return attrs_; }
  auth::authcontext::ProviderGroupAttributes GroupAttributes() override { return attrs_.Group; }
  Result<std::optional<store::UserRecord>> AuthenticatedUser(const auth::authcontext::Request&) override {
    return std::optional<store::UserRecord>();
  }
  Status HandleLogin(project::ResponseWriter&, const auth::authcontext::Request&,
                     auth::authcontext::LoginResult&) override {
    return {};
  }
  std::string Name() override { return name_; }
  Result<std::vector<store::GroupRecord>> RemoteSearchGroups(std::string_view prefix, int limit) override {
    asked = std::string(prefix);
    askedLimit = limit;
    return directory;
  }
  Result<std::vector<store::UserRecord>> ListMembers(const store::ProviderKey& group, int) override {
    if (membersFail) return Unexpected(errors::New("directory unreachable"));
    return members[group.String()];
  }

  std::vector<store::GroupRecord> directory;
  std::map<std::string, std::vector<store::UserRecord>> members;
  bool membersFail = false;
  std::string asked;
  int askedLimit = 0;

 private:
  std::string name_;
  auth::authcontext::ProviderAttributes attrs_;
};

// The capabilities of the three kinds of provider.
inline auth::authcontext::ProviderGroupAttributes localGroups() { return {true, false, false, false, false}; }
inline auth::authcontext::ProviderGroupAttributes directoryGroups() { return {true, true, true, true, true}; }
inline auth::authcontext::ProviderGroupAttributes mappedGroups() { return {true, false, true, true, true}; }

using router::testing::Reply;
using store::testing::ValueOf;

using answer = router::testing::JsonReply;
using router::testing::ParseJsonReply;

class GroupEndpointTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    cfg_->SetCrypter(keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false));
    admin_ = Confirmed("ada", "administrator");
    publisher_ = Confirmed("pat", "publisher");
    viewer_ = Confirmed("vic", "viewer");
    other_ = Confirmed("olga", "publisher");
    boss_ = Confirmed("bea", "administrator");
  }

  void ServeWith(const std::string& name, auth::authcontext::ProviderGroupAttributes groups) {
    provider_ = std::make_shared<groupProvider>(name, groups);
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services) << services.error().Message();
    services->provider = provider_;
    EndpointTest::Serve(*services);
  }

  answer Do(const std::string& method, const std::string& path, const std::string& body,
            const store::UserRecord& caller) const {
    return ParseJsonReply(server_->Do(method, path, body, {"X-Test-User: " + std::to_string(caller.Id)}));
  }
  // Runs requests while another transaction holds back every write to the
  // groups table (reads go on), then lets the writes go: each request's
  // early name test has passed by then, so only a test made again at the
  // write keeps two groups from taking one name.
  void WhileGroupWritesWait(int count, const std::function<answer(int)>& request, std::vector<answer>& answers) {
    auto tx = store_->BeginTransaction();
    ASSERT_TRUE(tx) << tx.error().Message();
    const bool postgres = store_->DriverName() == store::kPostgresDriverName;
    ASSERT_TRUE((*tx)->Exec(postgres ? "LOCK TABLE groups IN EXCLUSIVE MODE" : "UPDATE groups SET dn = dn WHERE id = -1"));
    answers.assign(count, answer{});
    std::vector<std::thread> threads;
    for (int i = 0; i < count; i++) threads.emplace_back([&, i] { answers[i] = request(i); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Status done;
    (*tx)->CompleteTransaction(&done);
    for (std::thread& t : threads) t.join();
  }

  store::GroupRecord StoredGroup(const nlohmann::json& record) {
    return ValueOf(store::GetGroupRecordByGuid(*store_, ValueOf(store::GUIDFromString(record["guid"].get<std::string>()))));
  }

  store::UserRecord admin_, publisher_, viewer_, other_, boss_;
  std::shared_ptr<groupProvider> provider_;
};

}  // namespace
}  // namespace halyard::api::groups::v1
