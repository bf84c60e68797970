#include "services/token/token.h"

#include <gtest/gtest.h>

#include <regex>

#include "services/testing/response_recorder.h"

namespace halyard::services::token {
namespace {

// Puts the user id into the group name, so user 7 yields "analysts7" and a test can see that the
// right id was asked for.
class groups final : public common::SimpleCredentialsStore {
 public:
  Result<std::vector<store::GroupRecord>> ListUserGroups(int64_t userId) override {
    if (fail) return Unexpected(Errorf("database is closed"));
    store::GroupRecord g;
    g.Name = "analysts" + std::to_string(userId);
    return std::vector<store::GroupRecord>{g};
  }
  bool fail = false;
};

class refusingTokens final : public tokenmanager::TokenManager {
 public:
  Result<std::string> Create(tokenmanager::Payload) override { return Unexpected(Errorf("no entropy")); }
  Result<tokenmanager::Payload> Retrieve(std::string_view) override { return Unexpected(tokenmanager::ErrNoSuchToken); }
  int Count() const override { return 0; }
};

class TokenServiceTest : public ::testing::Test {
 protected:
  http::Request request(const std::string& method = "GET", const std::string& path = "/__token__") {
    http::Request r;
    r.Method = method;
    r.URL = *util::ParseRequestURI(path);
    r.RemoteAddr = "192.0.2.7:40000";
    r.Header.Set("X-Seen", "yes");
    // X-Hop is an ordinary header that becomes a hop header because Connection names it, while
    // Keep-Alive is one by itself. X-Seen is named nowhere and has to survive.
    r.Header.Set("Connection", "keep-alive, X-Hop");
    r.Header.Set("X-Hop", "dropped");
    r.Header.Set("Keep-Alive", "timeout=5");
    return r;
  }

  // The payload behind the answer's token.
  tokenmanager::Payload payloadOf(const testing::ResponseRecorder& w) {
    EXPECT_EQ(w.Code(), 200);
    EXPECT_TRUE(std::regex_match(w.Body(), std::regex("[0-9a-f]{32}"))) << w.Body();
    auto p = tokens_->Retrieve(w.Body());
    EXPECT_TRUE(p) << w.Body();
    return p ? *p : tokenmanager::Payload{};
  }

  // Members are initialised in the order of declaration, so the store and the manager must stay
  // above the two services built from them.
  std::shared_ptr<groups> store_ = std::make_shared<groups>();
  std::shared_ptr<tokenmanager::TokenManager> tokens_ = tokenmanager::NewTokenManager(Duration(std::chrono::seconds(30)));
  std::shared_ptr<Service> svc_ = NewServiceFactory(store_, tokens_, "DENY", "SAMEORIGIN")();
  std::shared_ptr<Service> engine_ = NewEngineServiceFactory(tokens_, "SAMEORIGIN")();
};

// The near misses "/__token" and "/token__" each lack one pair of underscores. The second part
// calls HandleRequest directly, since the method is checked there and not in CanHandle.
TEST_F(TokenServiceTest, EveryPathHoldingTheNameIsATokenRequestAndOnlyGETGetsOne) {
  RequestEnv env;
  struct {
    std::string path;
    bool handled;
  } cases[] = {{"/__token__", true}, {"/content/abc/deep/__token__/x", true}, {"/__token", false}, {"/token__", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(svc_->CanHandle(request("GET", c.path), env), c.handled);
    EXPECT_EQ(engine_->CanHandle(request("GET", c.path), env), c.handled);
  }
  for (const auto& svc : {svc_, engine_}) {
    for (const std::string method : {"POST", "HEAD", "PUT"}) {
      SCOPED_TRACE(method);
      testing::ResponseRecorder w;
      auto r = request(method);
      // A refused method still gives a good status, because the 405 has already been written as
      // the answer.
      ASSERT_TRUE(svc->HandleRequest(w, r, env));
      EXPECT_EQ(w.Code(), 405);
      EXPECT_EQ(w.Sent().Get("Allow"), "GET");
      EXPECT_EQ(w.Body(), "");
    }
  }
  // No token may exist after the refusals, which shows that the method check comes before creation
  // and not just before the answer.
  EXPECT_EQ(tokens_->Count(), 0);
}

TEST_F(TokenServiceTest, TheTokenStandsForTheCallerWithHopHeadersRemoved) {
  RequestEnv anonymous;
  testing::ResponseRecorder w;
  auto r = request();
  ASSERT_TRUE(svc_->HandleRequest(w, r, anonymous));
  auto p = payloadOf(w);
  EXPECT_EQ(p.User, nullptr);
  // The credentials object must exist even for an anonymous caller; it is its JSON text that says
  // null.
  ASSERT_NE(p.Credentials, nullptr);
  EXPECT_EQ(*p.Credentials->JSON(), "null");
  EXPECT_EQ(p.RemoteAddr, "192.0.2.7:40000");
  EXPECT_EQ(p.Header.Get("X-Seen"), "yes");
  EXPECT_FALSE(p.Header.Has("X-Hop"));
  EXPECT_FALSE(p.Header.Has("Keep-Alive"));
  EXPECT_FALSE(p.Header.Has("Connection"));
  EXPECT_EQ(w.Sent().Get("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(w.Sent().Get("Pragma"), "no-cache");
  EXPECT_EQ(w.Sent().Get("Expires"), "0");
  EXPECT_FALSE(w.Sent().Has("Content-Type"));
  EXPECT_EQ(w.Sent().Get("X-Frame-Options"), "DENY");

  RequestEnv signedIn;
  store::UserRecord u;
  u.Id = 7;
  u.Username = "ann";
  u.Confirmed = true;
  signedIn.SetUser(u);
  // An empty AppSpec is enough: its mere presence picks the content's frame options, so the
  // expected value changes from "DENY" to "SAMEORIGIN".
  signedIn.AppSpec = std::make_shared<worker::AppSpec>();
  testing::ResponseRecorder w2;
  ASSERT_TRUE(svc_->HandleRequest(w2, r, signedIn));
  p = payloadOf(w2);
  ASSERT_NE(p.User, nullptr);
  EXPECT_EQ(p.User->Username, "ann");
  EXPECT_EQ(*p.Credentials->JSON(), R"({"user":"ann","groups":["analysts7"]})");
  EXPECT_EQ(w2.Sent().Get("X-Frame-Options"), "SAMEORIGIN");
}

// Without the header the payload holds no credentials object at all. With it, the same text comes
// back unchanged, and the user stays null because this service does not take one from env.
TEST_F(TokenServiceTest, TheEngineFormPassesOnTheCredentialsItWasGiven) {
  RequestEnv env;
  auto r = request();
  testing::ResponseRecorder without;
  ASSERT_TRUE(engine_->HandleRequest(without, r, env));
  EXPECT_EQ(payloadOf(without).Credentials, nullptr);
  r.Header.Set("Brisca-Server-Credentials", R"({"user":"bo","groups":[]})");
  testing::ResponseRecorder with;
  ASSERT_TRUE(engine_->HandleRequest(with, r, env));
  auto p = payloadOf(with);
  ASSERT_NE(p.Credentials, nullptr);
  EXPECT_EQ(*p.Credentials->JSON(), R"({"user":"bo","groups":[]})");
  EXPECT_EQ(p.User, nullptr);
}

// The two 500 answers have different texts, so each cause needs its own setup. The first part
// makes the group listing fail, for which env must have a user whose groups are looked up.
TEST_F(TokenServiceTest, FailuresAnswerTheirOwnTexts) {
  RequestEnv signedIn;
  store::UserRecord u;
  u.Confirmed = true;
  signedIn.SetUser(u);
  store_->fail = true;
  auto r = request();
  testing::ResponseRecorder w;
  ASSERT_TRUE(svc_->HandleRequest(w, r, signedIn));
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Body(), "Failed to create token from identity");
  EXPECT_EQ(w.Sent().Get("Content-Type"), "text/plain");

  auto refusing = std::make_shared<refusingTokens>();
  // Uses a new group store whose listing works, so the server's service gets past the credentials
  // and fails at creation. Both services then have to give the same text.
  for (const auto& svc : {NewServiceFactory(std::make_shared<groups>(), refusing, "", "")(),
                          NewEngineServiceFactory(refusing, "")()}) {
    testing::ResponseRecorder w2;
    ASSERT_TRUE(svc->HandleRequest(w2, r, signedIn));
    EXPECT_EQ(w2.Code(), 500);
    EXPECT_EQ(w2.Body(), "Failed to create token");
  }
}

}  // namespace
}  // namespace halyard::services::token
