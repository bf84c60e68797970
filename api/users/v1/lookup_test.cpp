/*
 * Drives both user routes, the first three tests through a served HTTP API and the last through an
 * API service called directly. The HTTP tests name the caller in a header and compare status,
 * error code and JSON fields, covering field hiding, the order of lookup and refusal, and
 * unconfirmed callers. The last test passes the caller in the request environment instead, because
 * it must choose for each request whether the current thread may block.
 */
#include "api/users/v1/lookup.h"

#include <gtest/gtest.h>

#include "api/router/service.h"
#include "api/router/testing/endpoint_fixture.h"
#include "caches/cache_test_fixture.h"
#include "services/testing/response_recorder.h"
#include "store/users.h"
#include "util/blocking.h"
#include "util/nlohmann_json.h"

namespace halyard::api::users::v1 {
namespace {

class LookupUserTest : public router::testing::EndpointTest {
 protected:
  struct answer {
    int status = 0;
    int code = 0;
    nlohmann::json json;
  };
  // The caller is named by id in the X-Test-User header. The body is parsed without exceptions, so
  // a body that is not JSON gives a discarded value and code stays 0, which the cases also use to
  // mean "no API error".
  answer Get(const store::UserRecord& caller, const std::string& path) {
    auto r = server_->Do("GET", "/__api__/v1" + path, "", {"X-Test-User: " + std::to_string(caller.Id)});
    answer a;
    a.status = r.status;
    a.json = nlohmann::json::parse(r.body, nullptr, false);
    if (a.json.is_object() && a.json.contains("code")) a.code = a.json["code"].get<int>();
    return a;
  }
  // The address is set on the local record and then stored, so the returned record can serve as
  // the expected value.
  store::UserRecord WithAddress(const std::string& name, const std::string& role) {
    store::UserRecord u = Confirmed(name, role);
    u.Email = name + "@example.com";
    EXPECT_TRUE(store::UpdateUserRecord(*store_, u));
    return u;
  }
};

TEST_P(LookupUserTest, OtherPeoplesKeysAndHiddenAddressesStayWithAdministratorsAndTheirOwner) {
  store::UserRecord admin = WithAddress("ann", "administrator");
  store::UserRecord publisher = WithAddress("pat", "publisher");
  store::UserRecord viewer = WithAddress("vic", "viewer");
  // The email and key columns say what the caller should see. The first two rows differ in the
  // setting alone: a publisher reading a viewer gains the address when hiding is off but still no
  // key. The last two show the owner and an administrator seeing both while hiding is on.
  struct Case {
    bool hide;
    const store::UserRecord* caller;
    const store::UserRecord* target;
    bool email, key;
  } cases[] = {
      {true, &publisher, &viewer, false, false}, {false, &publisher, &viewer, true, false},
      {true, &viewer, &admin, false, false},     {true, &publisher, &publisher, true, true},
      {true, &admin, &viewer, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hide) + " " + c.caller->Username + " reads " + c.target->Username);
    cfg_->Server.HideEmailAddresses = c.hide;
    Serve();
    answer a = Get(*c.caller, "/users/" + c.target->Guid.String());
    ASSERT_EQ(a.status, 200) << a.json.dump();
    EXPECT_EQ(a.json["guid"], c.target->Guid.String());
    EXPECT_EQ(a.json["email"], c.email ? c.target->Email : "");
    // A hidden key is absent from the JSON, while a hidden address stays as an empty string, so
    // the two are checked differently.
    EXPECT_EQ(a.json.contains("external_id"), c.key);
    if (c.key) {
      EXPECT_EQ(a.json["external_id"], c.target->ProviderKey.String());
    }
  }
}

TEST_P(LookupUserTest, TheLookupComesBeforeTheViewersOwnRecordRule) {
  store::UserRecord admin = Confirmed("ann", "administrator");
  store::UserRecord viewer = Confirmed("vic", "viewer");
  cfg_->Authorization.ViewersCanOnlySeeThemselves = true;
  Serve();
  // The viewer may read no record but their own, yet the well-formed unknown guid gives 404 and
  // code 4, not 403 and code 22. That shows the store read runs before the rule. The all-zero guid
  // and the malformed one are both refused with 400.
  struct Case {
    std::string path;
    int status, code;
  } cases[] = {
      {"/users/" + admin.Guid.String(), 403, 22},
      {"/users/0b4e3f1c-2d5a-4c6b-9e8f-1a2b3c4d5e6f", 404, 4},
      {"/users/00000000-0000-0000-0000-000000000000", 400, 3},
      {"/users/not-a-guid", 400, 3},
      {"/users/" + viewer.Guid.String(), 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    answer a = Get(viewer, c.path);
    EXPECT_EQ(a.status, c.status) << a.json.dump();
    EXPECT_EQ(a.code, c.code);
  }
}

TEST_P(LookupUserTest, AnUnconfirmedCallerReadsOnlyTheirOwnRecord) {
  // This user is left unconfirmed, unlike those of the other tests, which the "confirmed" check
  // below relies on.
  store::UserRecord pending = MakeUser("uma", "uma", "publisher");
  Serve();
  answer own = Get(pending, "/user");
  ASSERT_EQ(own.status, 200) << own.json.dump();
  EXPECT_EQ(own.json["guid"], pending.Guid.String());
  EXPECT_EQ(own.json["confirmed"], false);
  EXPECT_EQ(own.json["external_id"], "uma");
  // The record is the same one just read, but the by-key route demands a confirmed caller and
  // refuses even its owner with code 24.
  EXPECT_EQ(Get(pending, "/users/" + pending.Guid.String()).code, 24);
}

// The caller's own record is answered on the I/O thread from the cache the
// cookie check reads it through, never staler than a store read: a change
// sends the next request to the pool once, and it answers the new record.
TEST_P(LookupUserTest, TheCallersOwnRecordIsAnsweredOnTheIOThreadWhileItIsCurrent) {
  store::UserRecord caller = WithAddress("ann", "publisher");
  caches::testing::WaitUntilLive(*store_);
  caches::testing::Settle(*store_);
  auto services = router::testing::PasswordRouteServices(store_);
  ASSERT_TRUE(services) << services.error().Message();
  std::vector<router::EndpointMaker> makers;
  // Mounts just the route under test, picked from the full endpoint list by package and class
  // name.
  for (const router::EndpointMaker& m : router::EndpointList()) {
    if (m.package == "api/users/v1" && m.endpoint == "currentUserEndpoint") makers.push_back(m);
  }
  auto api = router::NewApiServiceWithEndpoints(*services, makers, nullptr);
  ASSERT_TRUE(api) << api.error().Message();

  enum Where { kIOThread, kPool };
  struct Step {
    std::string name;
    std::string renameTo;  // first, when not empty
    Where where;
    bool wantWouldBlock;
    std::string wantName;
  };
  // The steps form one sequence, each depending on the cache state the previous one left. A store
  // write makes the next I/O-thread request fail with ErrWouldBlock, the pool request then reads
  // the new record, and the following I/O-thread request finds it in memory. The cycle runs twice,
  // with "ann" and then with "anna", to show that the old name is not served after a change.
  const Step steps[] = {
      {"not read yet", "ann", kIOThread, true, ""},
      {"read on the pool", "", kPool, false, "ann"},
      {"from memory", "", kIOThread, false, "ann"},
      {"renamed", "anna", kIOThread, true, ""},
      {"read again on the pool", "", kPool, false, "anna"},
      {"the new record from memory", "", kIOThread, false, "anna"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.renameTo.empty()) {
      caller.FirstName = step.renameTo;
      ASSERT_TRUE(store::UpdateUserRecord(*store_, caller));
      caches::testing::Settle(*store_);
    }
    services::RequestEnv env;
    env.SetUser(caller);
    env.AuthProvidedBy = "password";
    env.RequestHasAuthCookie = true;
    http::Request r = services::testing::NewRequest("GET", "/__api__/v1/user");
    services::testing::ResponseRecorder w;
    Status st;
    if (step.where == kIOThread) {
      // The scope object lives just for this branch, so the pool steps run on the same thread with
      // blocking allowed. Inside it, a read that would have to wait returns ErrWouldBlock.
      util::NonBlockingScope onIOThread;
      st = (*api)->Serve(env, w, r);
    } else {
      st = (*api)->Serve(env, w, r);
    }
    if (step.wantWouldBlock) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(errors::Is(st.error(), util::ErrWouldBlock)) << st.error().Message();
      // Nothing may have been written by then, or running the request again would add a second
      // answer to the first.
      EXPECT_FALSE(w.Wrote());
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(w.Code(), 200) << w.Body();
    nlohmann::json got = nlohmann::json::parse(w.Body(), nullptr, false);
    EXPECT_EQ(got["guid"], caller.Guid.String());
    EXPECT_EQ(got["first_name"], step.wantName);
    EXPECT_EQ(got["email"], "ann@example.com");
  }
}

HALYARD_INSTANTIATE_BACKENDS(LookupUserTest);

}  // namespace
}  // namespace halyard::api::users::v1
