/*
 * Drives a Handler from the outside: the tests register filters and fake services, serve requests
 * into a ResponseRecorder and check status, headers, body and the order in which the steps ran.
 * The fixture prepares the configuration first and builds each handler from it, so a test that
 * needs other settings changes cfg_ before it calls make(). fakeService stands at the end of the
 * chain and is steered through its fields, while setEnv plays the part of the filters that find
 * the user and the content. One test looks at RequestEnv alone, with no handler. Tests that switch
 * on the debug region switch it off again, since that setting does not belong to a single handler.
 */
#include "services/handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "branding/branding.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "logger/debug/regions.h"
#include "services/errors.h"
#include "services/testing/response_recorder.h"
#include "util/blocking.h"
#include "util/io.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"
#include "zqlog/test_support.h"

namespace halyard::services {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// A service that accepts what accept says and refuses with refusal.
class fakeService final : public Service {
 public:
  // Takes every request unless a test replaces it, so a test that is not about dispatch can leave
  // it alone.
  std::function<bool(const http::Request&, const RequestEnv&)> accept = [](auto&, auto&) { return true; };
  // When set, Authorize fails with it, so HandleRequest is not expected to run and handled should
  // stay 0.
  std::optional<Error> refusal;
  // Returned by HandleRequest before anything is written, which leaves the handler an untouched
  // response to render the error into.
  std::optional<Error> failure;
  // Counts the calls of HandleRequest, failing ones included, because it is raised before failure
  // is looked at.
  int handled = 0;

  Status Authorize(http::Request&, RequestEnv&) override {
    if (refusal) return Unexpected(*refusal);
    return Ok();
  }
  bool CanHandle(const http::Request& r, const RequestEnv& env) override { return accept(r, env); }
  Status HandleRequest(http::ResponseWriter& w, http::Request&, RequestEnv&) override {
    ++handled;
    if (failure) return Unexpected(*failure);
    (void)w.Write("served");
    return Ok();
  }
};

// The Id has to differ from 0, the value AuthenticatedUserId gives when there is no confirmed
// user; otherwise the two could not be told apart.
store::UserRecord confirmedUser() {
  store::UserRecord u;
  u.Id = 7;
  u.Username = "ana";
  u.Confirmed = true;
  return u;
}

// The locked message is filled in for unlocked content too, so a page that shows it must have been
// chosen for another reason than the message being there. The asterisks are expected back
// unchanged in the locked page.
worker::AppSpecPtr appSpec(std::string access, bool locked = false) {
  auto s = std::make_shared<worker::AppSpec>();
  s->AppGUID = "5b1a0c2e-0000-4000-8000-000000000001";
  s->AccessType = std::move(access);
  s->Locked = locked;
  s->LockedMessage = "Closed for **audit**";
  s->Prefix = "/content/5b1a0c2e-0000-4000-8000-000000000001/";
  return s;
}

// GoogleTest builds a new fixture for each test, so a change to cfg_ in one test does not reach
// the next.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = config::NewDefaultConfiguration();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // cfg_.
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg_ = *cfg;
    cfg_->Server.DashboardPath = "/connect";
    // Selects the page with a data-view attribute for refusals; the legacy cases of the refusal
    // test turn it off to get the plain login text.
    cfg_->Applications.PermissionRequest = true;
    // Expected at the end of the startup error's text in ErrorsAreRenderedByKind, so the two
    // strings have to change together.
    cfg_->Applications.InitializationErrorMessage = "Ask your administrator.";
    config::SetConfig(cfg_);
  }

  // The handler, or null after a failure of the test (callers ASSERT on it).
  std::shared_ptr<Handler> make() {
    // Each call gives a new handler with no filters or services of the test's own, which lets
    // table tests register afresh for every case.
    auto h = NewHandler(zqlog::NewDebugLogger(logger::debug::Services), cfg_, branding::NewService(), nullptr);
    if (!h) {
      ADD_FAILURE() << h.error().Message();
      return nullptr;
    }
    return *h;
  }

  // A filter that sets the user and the content of every request.
  static Filter setEnv(std::optional<store::UserRecord> user, worker::AppSpecPtr spec) {
    // User and spec are captured by value because the filter is kept by the handler and runs long
    // after setEnv has returned. Without a user the environment stays anonymous, and a null spec
    // stands for a request that names no content. The status of next is handed back, so errors
    // further down still reach the handler.
    return [user, spec](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) {
      if (user) env.SetUser(*user);
      env.AppSpec = spec;
      return next(w, r, env);
    };
  }

  // Covers requests that need only a method and a target. Tests that set headers or serve inside a
  // scope build the request and the recorder themselves.
  ResponseRecorder serve(Handler& h, std::string method, std::string target) {
    http::Request r = NewRequest(std::move(method), std::move(target));
    ResponseRecorder w;
    h.ServeHTTP(w, r);
    return w;
  }

  std::shared_ptr<config::Configuration> cfg_;
};

// The stages share one env on purpose: each setter has to displace what the one before it left
// behind.
TEST(RequestEnv, UserIsOnlyTheConfirmedOneAndAServiceTokenReplacesIt) {
  RequestEnv env;
  store::UserRecord u = confirmedUser();
  u.Confirmed = false;
  env.SetUser(u);
  EXPECT_EQ(env.User(), nullptr);
  ASSERT_NE(env.UserAllowUnconfirmed(), nullptr);
  // The stored user has Id 7, yet 0 comes back, so code that reads only the id takes an
  // unconfirmed user for nobody.
  EXPECT_EQ(env.AuthenticatedUserId(), 0);

  env.SetUser(confirmedUser());
  ASSERT_NE(env.User(), nullptr);
  EXPECT_EQ(env.AuthenticatedUserId(), 7);

  // Set while the confirmed user 7 is still in place; the null UserAllowUnconfirmed below shows
  // that the token removes even the lenient view of the user.
  env.SetServiceToken(auth::servicetoken::Info{3, "deploy", {"content:read"}});
  ASSERT_TRUE(env.IsServiceToken());
  EXPECT_EQ(env.ServiceToken()->Name, "deploy");
  EXPECT_EQ(env.UserAllowUnconfirmed(), nullptr);
  // No AppSpec has been set yet, so the GUID is the empty string and callers need no null check of
  // their own first.
  EXPECT_EQ(env.GetAppGUID(), "");
  env.AppSpec = appSpec("all");
  EXPECT_EQ(env.GetAppGUID(), "5b1a0c2e-0000-4000-8000-000000000001");
}

TEST_F(HandlerTest, FiltersRunInOrderAndOneThatAnswersEndsTheRequest) {
  auto h = make();
  ASSERT_NE(h, nullptr);
  std::vector<std::string> ran;
  h->RegisterFilter("one", [&](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) {
    ran.push_back("one");
    // The filters share one request object, so this change has to show in what "two" records:
    // "two:/rewritten" and not "two:/x".
    r.URL.Path = "/rewritten";
    return next(w, r, env);
  });
  h->RegisterFilter("two", [&](http::ResponseWriter& w, http::Request& r, RequestEnv&, FilterTarget) {
    ran.push_back("two:" + r.URL.Path);
    // Answering and returning Ok without calling next is what ends the chain. "three" and the
    // service therefore leave no trace, and the 418 stands as the final status.
    w.WriteHeader(418);
    return Ok();
  });
  h->RegisterFilter("three", [&](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) {
    ran.push_back("three");
    return next(w, r, env);
  });
  auto svc = std::make_shared<fakeService>();
  h->RegisterService("svc", [svc] { return svc; });
  ResponseRecorder w = serve(*h, "GET", "/x");
  EXPECT_EQ(w.Code(), 418);
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "two:/rewritten"}));
  EXPECT_EQ(svc->handled, 0);
}

// A filter or service whose hint refuses the request is passed over, the
// ones around it run and see what the earlier ones changed; while the debug
// region is on the hints are not used, so that the texts name every step.
TEST_F(HandlerTest, AFilterOrServiceWhoseHintRefusesTheRequestIsPassedOverUnlessDebugging) {
  // Each round builds its own handler and its own list, so the hints' effect in one round cannot
  // colour the other.
  for (const bool debugging : {false, true}) {
    SCOPED_TRACE(debugging ? "debugging" : "quiet");
    if (debugging) zqlog::Enable(logger::debug::Services);
    auto h = make();
    ASSERT_NE(h, nullptr);
    std::vector<std::string> ran;
    // Makes a filter that records its name and passes on. The name is copied into the filter,
    // whereas ran is held by reference and must outlive the serve call below.
    auto step = [&ran](std::string name) {
      return [&ran, name](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) {
        ran.push_back(name);
        return next(w, r, env);
      };
    };
    // The request arrives as /a and only the "rewrite" filter makes it /b. This hint can accept
    // only if it is asked when the chain reaches its step, not when the request comes in.
    const FilterApplies onRewritten = [](const http::Request& r, const RequestEnv&) { return r.URL.Path == "/b"; };
    h->RegisterFilter("rewrite", [&](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) {
      ran.push_back("rewrite");
      r.URL.Path = "/b";
      return next(w, r, env);
    });
    h->RegisterFilter("refused", step("refused"), Blocking::kMay,
                      [](const http::Request&, const RequestEnv&) { return false; });
    h->RegisterFilter("accepted", step("accepted"), Blocking::kNever, onRewritten);
    h->RegisterFilter("last", step("last"));
    // A service whose hint refuses is not even asked.
    auto passedOver = std::make_shared<fakeService>();
    // Counts calls of CanHandle, not of the hint, and so tells being passed over apart from being
    // asked and refusing.
    int asked = 0;
    passedOver->accept = [&asked](auto&, auto&) {
      ++asked;
      return false;
    };
    h->RegisterService("passedOver", SharedServiceFactory{passedOver}, Blocking::kNever,
                       [](const http::Request&, const RequestEnv&) { return false; });
    auto svc = std::make_shared<fakeService>();
    h->RegisterService("svc", SharedServiceFactory{svc}, Blocking::kMay, onRewritten);
    ResponseRecorder w = serve(*h, "GET", "/a");
    // Done before the checks so that the region does not stay on for the next test.
    zqlog::Disable(logger::debug::Services);
    EXPECT_EQ(w.Body(), "served");
    const std::vector<std::string> want =
        debugging ? std::vector<std::string>{"rewrite", "refused", "accepted", "last"}
                  : std::vector<std::string>{"rewrite", "accepted", "last"};
    EXPECT_EQ(ran, want);
    // With debugging on, the service is asked once despite its hint and refuses by itself, so
    // "svc" still answers and the body is the same in both rounds.
    EXPECT_EQ(asked, debugging ? 1 : 0);
  }
}

// Services that share a hint are tried with one answer of it per request:
// a refusing hint passes over every service that names it, an accepting
// one leaves each of them to its CanHandle, in order; the next request asks
// every hint again.
TEST_F(HandlerTest, AHintSharedByServicesIsAskedOncePerRequest) {
  // Counted in statics: a hint is a plain function.
  static int refusingAsked;
  // The lambdas below can use static locals without capturing them, and only a lambda without
  // captures converts to a plain function pointer.
  static int acceptingAsked;
  // Statics outlive the test body, so a repeated run in the same process would otherwise start
  // from the old counts.
  refusingAsked = acceptingAsked = 0;
  // The comma operator counts the call first and then yields the answer.
  const ServiceApplies refusing = [](const http::Request&, const RequestEnv&) { return ++refusingAsked, false; };
  const ServiceApplies accepting = [](const http::Request&, const RequestEnv&) { return ++acceptingAsked, true; };
  const ServiceApplies onB = [](const http::Request& r, const RequestEnv&) { return r.URL.Path == "/b"; };
  const ServiceApplies onC = [](const http::Request& r, const RequestEnv&) { return r.URL.Path == "/c"; };
  auto h = make();
  ASSERT_NE(h, nullptr);
  std::vector<std::string> asked;
  // Each service adds its name when CanHandle is called, so asked lists just those whose hint let
  // them through, in the order they were tried.
  auto service = [&](std::string name, bool accepts) {
    auto s = std::make_shared<fakeService>();
    s->accept = [&asked, name, accepts](auto&, auto&) {
      asked.push_back(name);
      return accepts;
    };
    return SharedServiceFactory{s};
  };
  // The hints are interleaved so that services sharing one are not neighbours, which a memory of
  // only the latest answer would not survive. r1 and r2 would accept if asked, so a lost refusal
  // would end the search at once and show in the list.
  h->RegisterService("r1", service("r1", true), Blocking::kMay, refusing);
  h->RegisterService("a1", service("a1", false), Blocking::kMay, accepting);
  h->RegisterService("onB", service("onB", false), Blocking::kMay, onB);
  h->RegisterService("onC", service("onC", false), Blocking::kMay, onC);
  h->RegisterService("r2", service("r2", true), Blocking::kMay, refusing);
  h->RegisterService("a2", service("a2", false), Blocking::kMay, accepting);
  h->RegisterService("onB2", service("onB2", true), Blocking::kMay, onB);
  h->RegisterService("a3", service("a3", true), Blocking::kMay, accepting);
  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE(round);
    asked.clear();
    EXPECT_EQ(serve(*h, "GET", "/b").Body(), "served");
    // For /b: r1 is passed over, a1 and onB are asked and refuse, onC and r2 are passed over, a2
    // refuses and onB2 accepts. a3 is not reached although its hint accepts.
    EXPECT_EQ(asked, (std::vector<std::string>{"a1", "onB", "a2", "onB2"}));
    // Two services name this hint and three the accepting one, yet each count grows by one per
    // request: 1 after the first round, 2 after the second.
    EXPECT_EQ(refusingAsked, round);
    EXPECT_EQ(acceptingAsked, round);
  }
  asked.clear();
  EXPECT_EQ(serve(*h, "GET", "/c").Body(), "served");
  // With /c the two onB services drop out and onC refuses, so the search runs on to a3. An answer
  // kept from the /b requests would have left onC out.
  EXPECT_EQ(asked, (std::vector<std::string>{"a1", "onC", "a2", "a3"}));
}

// On the I/O thread (inside a NonBlockingScope) the steps that never block
// run; at the first one that may block, or one that says it would, the
// exchange is requeued at once with nothing written, for the pool to run it
// again. Off the I/O thread every step runs.
TEST_F(HandlerTest, OnTheIOThreadTheFirstStepThatMayBlockRequeuesTheExchangeWithNothingWritten) {
  struct Case {
    std::string name;
    Blocking second;
    // Makes the second filter call BlockingFromHere while it runs, whatever its registration
    // declares.
    bool secondWouldBlock;
    Blocking service;
    bool onIOThread;
    std::vector<std::string> wantRan;
    int wantHandled;
  };
  // A step declared kMay is not entered at all, so the second case ends with "first" alone. A step
  // declared kNever that finds out later has already been entered, so the third case lists both.
  // In the last case everything is marked as blocking and still runs, because no NonBlockingScope
  // is open.
  const std::vector<Case> cases = {
      {"all never block", Blocking::kNever, false, Blocking::kNever, true, {"first", "second"}, 1},
      {"a filter that may block", Blocking::kMay, false, Blocking::kNever, true, {"first"}, 0},
      {"a filter that would block", Blocking::kNever, true, Blocking::kNever, true, {"first", "second"}, 0},
      {"a service that may block", Blocking::kNever, false, Blocking::kMay, true, {"first", "second"}, 0},
      {"off the I/O thread", Blocking::kMay, true, Blocking::kMay, false, {"first", "second"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = make();
    ASSERT_NE(h, nullptr);
    std::vector<std::string> ran;
    h->RegisterFilter(
        "first",
        [&](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) {
          ran.push_back("first");
          // A header set before the hop does not count as written: Wrote() must still be false
          // when the exchange is requeued.
          w.Header().Set("X-First", "1");
          return next(w, r, env);
        },
        Blocking::kNever);
    h->RegisterFilter(
        "second",
        [&](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) -> Status {
          ran.push_back("second");
          // On the I/O thread the call fails and HY_TRY returns its error, so next is not called
          // and the status travels back through "first". Elsewhere it succeeds and the filter goes
          // on.
          if (c.secondWouldBlock) HY_TRY(BlockingFromHere());
          return next(w, r, env);
        },
        c.second);
    auto svc = std::make_shared<fakeService>();
    h->RegisterService("svc", [svc] { return svc; }, c.service);
    http::Request r = NewRequest("GET", "/x");
    ResponseRecorder w;
    if (c.onIOThread) {
      // Lasts only to the end of this block, so the checks below and the next case run outside the
      // scope.
      util::NonBlockingScope nonBlocking;
      h->ServeHTTP(w, r);
    } else {
      h->ServeHTTP(w, r);
    }
    EXPECT_EQ(ran, c.wantRan);
    EXPECT_EQ(svc->handled, c.wantHandled);
    // In this table a request is either handled or requeued, so a wanted count of 0 is the same as
    // a hop.
    const bool hopped = c.wantHandled == 0;
    EXPECT_EQ(w.Requeued(), hopped);
    // Woken at once: the pool's run follows without a wait.
    EXPECT_EQ(w.WokenAt().has_value(), hopped);
    EXPECT_EQ(w.Wrote(), !hopped);
  }
}

// The factories note when they are called, not when the service is asked. "c" would accept as
// well, so its absence from the list shows that the search stops at the first acceptance.
TEST_F(HandlerTest, FactoriesAreAskedInOrderUntilOneServiceAccepts) {
  auto h = make();
  ASSERT_NE(h, nullptr);
  std::vector<std::string> asked;
  auto refuses = std::make_shared<fakeService>();
  refuses->accept = [](auto&, auto&) { return false; };
  auto accepts = std::make_shared<fakeService>();
  h->RegisterService("a", [&] { asked.push_back("a"); return refuses; });
  h->RegisterService("b", [&] { asked.push_back("b"); return accepts; });
  h->RegisterService("c", [&] { asked.push_back("c"); return accepts; });
  ResponseRecorder w = serve(*h, "GET", "/anything");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "served");
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
}

TEST_F(HandlerTest, SharedServicesKeepTheirPlaceAmongFactoriesAskedForEveryRequest) {
  auto h = make();
  ASSERT_NE(h, nullptr);
  auto refuses = std::make_shared<fakeService>();
  refuses->accept = [](auto&, auto&) { return false; };
  auto accepts = std::make_shared<fakeService>();
  int made = 0;
  // Holds the service of the latest request only, because every call of the factory replaces it.
  std::shared_ptr<fakeService> fresh;
  h->RegisterService("shared-refusing", SharedServiceFactory{refuses});
  h->RegisterService("fresh", [&]() -> std::shared_ptr<Service> {
    ++made;
    fresh = std::make_shared<fakeService>();
    // Refuses /anything, so those requests must pass a newly made service before they reach the
    // shared one behind it.
    fresh->accept = [](const http::Request& r, auto&) { return r.URL.Path == "/fresh"; };
    return fresh;
  });
  h->RegisterService("shared-accepting", SharedServiceFactory{accepts});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(serve(*h, "GET", "/anything").Body(), "served");
  EXPECT_EQ(serve(*h, "GET", "/fresh").Body(), "served");
  // Two requests for /anything and one for /fresh make three calls, even though the first two
  // services refused.
  EXPECT_EQ(made, 3) << "a plain factory is still asked for every request";
  // The service made for the third request handled it. The count is 1 because the earlier
  // instances are gone, and the shared service behind keeps its 2.
  EXPECT_EQ(fresh->handled, 1);
  EXPECT_EQ(accepts->handled, 2);
  EXPECT_EQ(refuses->handled, 0);
}

TEST_F(HandlerTest, RequestNoServiceAcceptsIsUnauthorizedOnlyForAnonymousCallersOutsideShares) {
  struct Case {
    std::string name;
    bool signedIn;
    std::string target;
    int want;
    std::string body;
  };
  // No service is registered, so each request falls through the whole dispatch. An anonymous
  // caller is offered the unauthorized page, since signing in might help; a signed-in one gets a
  // plain 404, and so does anyone under /share/.
  for (const Case& c : std::vector<Case>{
           {"anonymous", false, "/unknown", 401, "data-view=\"unauthorized\""},
           {"signed in", true, "/unknown", 404, "404 page not found\n"},
           {"anonymous share", false, "/share/x", 404, "404 page not found\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto h = make();
    ASSERT_NE(h, nullptr);
    h->RegisterFilter("env", setEnv(c.signedIn ? std::optional(confirmedUser()) : std::nullopt, nullptr));
    ResponseRecorder w = serve(*h, "GET", c.target);
    EXPECT_EQ(w.Code(), c.want);
    EXPECT_TRUE(contains(w.Body(), c.body)) << w.Body();
  }
}

TEST_F(HandlerTest, RefusalsGiveTheUnauthorizedPageWithItsStatusAndData) {
  struct Case {
    std::string name;
    bool signedIn;
    worker::AppSpecPtr spec;
    Error refusal;
    bool permissionRequest;
    int want;
    std::vector<std::string> parts;
  };
  // Looked for where the page may name the content. Where it may not, the cases expect the same
  // attribute with an empty value.
  const std::string guid = "data-content-guid=\"5b1a0c2e-0000-4000-8000-000000000001\"";
  // The GUID appears for signed-in callers and for content open to "all", but is blank for
  // anonymous callers of "acl" content. A signed-in user without the right gets 404 instead of
  // 401. A locked refusal gives 403 and the locked page whoever asks, even with PermissionRequest
  // off.
  for (const Case& c : std::vector<Case>{
           {"locked anonymous", false, appSpec("acl", true), ErrLockedContent, true, 403,
            {"data-view=\"locked\"", "<h1>Locked Content</h1>", "Closed for **audit**", "data-content-guid=\"\""}},
           {"locked signed in", true, appSpec("acl", true), ErrLockedContent, true, 403, {"data-view=\"locked\"", guid}},
           {"private anonymous", false, appSpec("acl"), ErrUnauthorizedAccess, true, 401,
            {"data-view=\"unauthorized\"", "data-content-guid=\"\"", "http://example.com/connect"}},
           {"public anonymous", false, appSpec("all"), ErrUnauthorizedAccess, true, 401, {guid}},
           {"signed in without the right", true, appSpec("acl"), ErrUnauthorizedAccess, true, 404, {guid}},
           {"legacy anonymous", false, appSpec("acl"), ErrUnauthorizedAccess, false, 401,
            {"You must log in", "http://example.com/connect"}},
           {"legacy keeps the locked page", false, appSpec("acl", true), ErrLockedContent, false, 403,
            {"data-view=\"locked\""}},
       }) {
    SCOPED_TRACE(c.name);
    // Set before make(), so the handler sees the case's value whether it reads it when built or
    // when serving.
    cfg_->Applications.PermissionRequest = c.permissionRequest;
    auto h = make();
    ASSERT_NE(h, nullptr);
    h->RegisterFilter("env", setEnv(c.signedIn ? std::optional(confirmedUser()) : std::nullopt, c.spec));
    auto svc = std::make_shared<fakeService>();
    // Wrapped so that the handler has to find the kind of error inside the chain; comparing only
    // the outermost error would miss it.
    svc->refusal = errors::Wrap("refused", c.refusal);
    h->RegisterService("svc", [svc] { return svc; });
    ResponseRecorder w = serve(*h, "GET", "/content/x/");
    EXPECT_EQ(w.Code(), c.want);
    EXPECT_EQ(w.Sent().Get("Content-Type"), "text/html;charset=utf-8");
    for (const std::string& part : c.parts) EXPECT_TRUE(contains(w.Body(), part)) << part << "\n" << w.Body();
    EXPECT_EQ(svc->handled, 0);
  }
}

TEST_F(HandlerTest, AnonymousRefusalAnnouncesTheProtectedResourceWhenClientsAreOn) {
  // Must be on before make(). The header expected below points OAuth clients to the metadata of
  // the protected resource.
  cfg_->Server.OAuthClientsEnabled = true;
  auto h = make();
  ASSERT_NE(h, nullptr);
  auto svc = std::make_shared<fakeService>();
  svc->refusal = ErrUnauthorizedAccess;
  h->RegisterService("svc", [svc] { return svc; });
  ResponseRecorder w = serve(*h, "GET", "/x");
  EXPECT_EQ(w.Code(), 401);
  EXPECT_EQ(w.Sent().Get("Www-Authenticate"),
            "Bearer resource_metadata=\"http://example.com/.well-known/oauth-protected-resource\"");
}

TEST_F(HandlerTest, PreflightToContentIsAnsweredBeforeAuthorization) {
  cfg_->CORS.Enabled = true;
  cfg_->CORS.AllowOrigins = {"https://app.example"};
  struct Case {
    std::string name;
    worker::AppSpecPtr spec;
    int want;
    bool handled;
  };
  // Browsers send preflights without credentials, so one that had to pass Authorize would be
  // refused and the real request would never follow. With content the handler answers 200 itself;
  // without any, the request goes on to the service, whose refusal gives 401.
  for (const Case& c : std::vector<Case>{{"content", appSpec("acl"), 200, false}, {"no content", nullptr, 401, false}}) {
    SCOPED_TRACE(c.name);
    auto h = make();
    ASSERT_NE(h, nullptr);
    h->RegisterFilter("env", setEnv(std::nullopt, c.spec));
    auto svc = std::make_shared<fakeService>();
    svc->refusal = ErrUnauthorizedAccess;
    h->RegisterService("svc", [svc] { return svc; });
    http::Request r = NewRequest("OPTIONS", "/content/x/");
    // OPTIONS alone is no preflight: by the CORS protocol it also carries Origin and
    // Access-Control-Request-Method.
    r.Header.Set("Origin", "https://app.example");
    r.Header.Set("Access-Control-Request-Method", "POST");
    ResponseRecorder w;
    h->ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), c.want);
    if (c.want == 200) {
      EXPECT_EQ(w.Body(), "");
      EXPECT_EQ(w.Sent().Get("Access-Control-Allow-Origin"), "https://app.example");
    }
  }
}

TEST_F(HandlerTest, ErrorsAreRenderedByKind) {
  struct Case {
    std::string name;
    Error err;
    int want;
    std::string contentType;
    std::vector<std::string> parts;
    // Text that must not be in the body; empty by default so that most rows can leave it out.
    std::vector<std::string> absent = {};
  };
  for (const Case& c : std::vector<Case>{
           {"descriptive", cerrors::NewDescriptiveError(502, "Upstream gone", "The content stopped answering."), 502,
            "text/html;charset=utf-8",
            {"<h1>Error</h1>", "Upstream gone", "The content stopped answering."}},
           {"descriptive without a status", cerrors::NewDescriptiveError(0, "Odd", "no code"), 500,
            "text/html;charset=utf-8", {"Odd"}},
           {"api without a status", Error(std::make_shared<const api::ApiError>(9, 0, "bad input", true)), 400,
            "application/json; charset=utf-8", {"\"error\":\"bad input\""}},
           {"plain", errors::New("disk on fire"), 500, "text/html;charset=utf-8", {"disk on fire"}, {"<a href"}},
           {"api", api::NewApiUserError(4), 404, "application/json; charset=utf-8", {"{\"code\":4,"}},
           {"login again", cerrors::NewLoginAgainError(), 403, "text/html;charset=utf-8",
            {"href=\"http://example.com/__login__?url=http%3A%2F%2Fexample.com%2Fcontent%2Fx%2F\"",
             "Log in and return to this content"}},
           {"progress", cerrors::NewRebuildError(), 503, "text/html;charset=utf-8", {"class=\"progress-text\""}},
           {"startup", cerrors::NewStartupError("app exited"), 500, "text/html;charset=utf-8",
            {"app exited Ask your administrator."}},
       }) {
    SCOPED_TRACE(c.name);
    auto h = make();
    ASSERT_NE(h, nullptr);
    auto svc = std::make_shared<fakeService>();
    // Authorize succeeds here, so the error comes from HandleRequest and not from the path that
    // refusals take.
    svc->failure = c.err;
    h->RegisterService("svc", [svc] { return svc; });
    ResponseRecorder w = serve(*h, "GET", "/content/x/");
    EXPECT_EQ(w.Code(), c.want);
    EXPECT_EQ(w.Sent().Get("Content-Type"), c.contentType);
    for (const std::string& part : c.parts) EXPECT_TRUE(contains(w.Body(), part)) << part << "\n" << w.Body();
    for (const std::string& part : c.absent) EXPECT_FALSE(contains(w.Body(), part)) << part << "\n" << w.Body();
  }
}

TEST_F(HandlerTest, DebugRegionTracesEveryStepOfARequest) {
  // Declared before the handlers, so that it is already in place when they start to log.
  zqlog::testing::DefaultLoggerCapture log;
  zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelDebug);
  zqlog::Enable(logger::debug::Services);
  auto h = make();
  ASSERT_NE(h, nullptr);
  h->RegisterFilter("env", setEnv(std::nullopt, nullptr));
  auto svc = std::make_shared<fakeService>();
  // Refuses so that the trace runs through the whole search and ends with no service found.
  svc->accept = [](auto&, auto&) { return false; };
  h->RegisterService("svc", [svc] { return svc; });
  (void)serve(*h, "GET", "/p?q=1");
  // A second handler is used because its service must accept the request and then fail in
  // Authorize with an ordinary error, neither locked nor unauthorized.
  auto refusing = make();
  ASSERT_NE(refusing, nullptr);
  auto failing = std::make_shared<fakeService>();
  failing->refusal = errors::New("store down");
  refusing->RegisterService("failing", [failing] { return failing; });
  (void)serve(*refusing, "GET", "/e");
  zqlog::Disable(logger::debug::Services);
  zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelInfo);
  const std::string text = log.Text();
  // Each search starts behind the previous match, so the lines must appear in this order; other
  // lines may stand between them.
  size_t at = 0;
  for (const char* line : {"starting ServeHTTP for /p?q=1", "starting primary filter chain for /p?q=1",
                           "running filter env for /p?q=1", "starting service dispatch for /p?q=1",
                           "starting findService for /p?q=1", "running service factory svc for /p?q=1",
                           "no service accepted /p?q=1", "done with findService for /p?q=1",
                           "no service can handle /p?q=1", "done with service dispatch for /p?q=1",
                           "done with primary filter chain for /p?q=1", "done with ServeHTTP for /p?q=1",
                           "service failing is accepting /e", "service authorization erred for /e: store down",
                           "ServeHTTP for /e was presented an error: store down", "done with ServeHTTP for /e"}) {
    size_t found = text.find(line, at);
    // Has to be fatal: npos + 1 wraps to 0, and the next search would start again at the top and
    // could match out of order.
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found + 1;
  }
}

}  // namespace
}  // namespace halyard::services
