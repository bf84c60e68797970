/*
 * Sends hand-made requests through the content filter and checks which ones it takes, which it
 * passes on, and what it leaves in the session store. Each Fixture builds a new filter over its
 * own store and keeps a pointer to that store, so a test can look up the entries the filter made.
 * Run reports two separate facts, whether the next handler ran and the filter's status, because a
 * refused request neither passes on nor succeeds. The last test works on the store alone, without
 * a filter.
 */
#include "services/sockjs/filter.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/api_error.h"
#include "services/testing/response_recorder.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::services::sockjsfilter {
namespace {

using namespace std::chrono_literals;
using testing::ResponseRecorder;

// The defaults describe unlocked content with id 7 and no parameters, so a test states just the
// properties its case is about.
worker::AppSpecPtr spec(int mode, int64_t id = 7, bool locked = false, bool params = false, bool configure = false) {
  auto s = std::make_shared<worker::AppSpec>();
  s->Mode = worker::apptypes::AppMode(mode);
  s->Id = id;
  s->Locked = locked;
  s->HasParameters = params;
  s->ConfigureParameters = configure;
  return s;
}

// The content filter over store, with reconnection off unless robust; the
// session callback is never reached by these requests.
struct Fixture {
  // 50 ms in place of the default five seconds, so that a test can wait for an entry to expire.
  std::shared_ptr<SessionStore> store = NewSockJSSessionStore(Duration(50ms));
  Filter filter;
  explicit Fixture(std::shared_ptr<proxy::RobustServer> robust = nullptr) {
    FilterDeps d;
    d.logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    d.debug = zqlog::NewDebugLogger(0);
    d.robust = std::move(robust);
    // Copied, not moved: the fixture and the filter have to share one store for the tests' lookups
    // to mean anything.
    d.store = store;
    // Reads d.robust, so this has to come before d is moved into the filter.
    filters::SockJSOptions opts = filters::NewSockJSOptions(d.robust != nullptr, 0ns, 0ns, "", false);
    filter = NewSockJSFilter(std::move(d), opts);
  }
  // Runs one request; whether next ran, with the filter's status.
  std::pair<bool, Status> Run(ResponseRecorder& w, const std::string& path, worker::AppSpecPtr app,
                              RequestEnv* envOut = nullptr) {
    http::Request r;
    r.Method = "GET";
    r.URL.Path = path;
    r.RemoteAddr = "10.0.0.1:5000";
    RequestEnv env;
    env.AppSpec = std::move(app);
    bool nextRan = false;
    auto next = [&](http::ResponseWriter&, http::Request&, RequestEnv&) -> Status {
      nextRan = true;
      return Status{};
    };
    // Set before the filter runs as a marker: a request the filter takes loses this header, while
    // one it passes on still has it for the next handler.
    w.Header().Set("X-Frame-Options", "DENY");
    Status st = filter(w, r, env, next);
    // Copied after the filter has run, so the caller sees what the filter wrote into env, such as
    // WorkerId.
    if (envOut) *envOut = env;
    return {nextRan, st};
  }
};

// The rows hold the path or the content fixed and vary the other. The two mode 3 rows differ in
// ConfigureParameters alone, which decides between taken and passed on. A request that isn't taken
// is no error: the status stays good and the next handler runs.
TEST(SockJSFilterTest, OnlyInteractiveUnlockedContentWithTheParametersIsTaken) {
  struct Case {
    std::string name;
    worker::AppSpecPtr app;
    std::string path;
    bool taken;
  };
  const std::string ok = "/content/a/__sockjs__/t=T/w=W/s=0/info";
  const std::vector<Case> cases = {
      {"brisca", spec(1), ok, true},
      {"xdm-brisca", spec(2), ok, true},
      {"scrivel-brisca", spec(13), ok, true},
      {"python-brisca", spec(15), ok, true},
      {"parameter configuration", spec(3, 7, false, true, true), ok, true},
      {"report without configuration", spec(3, 7, false, true, false), ok, false},
      {"static", spec(4), ok, false},
      {"no content", nullptr, ok, false},
      {"locked", spec(1, 7, true), ok, false},
      {"no marker", spec(1), "/content/a/t=T/w=W/s=0/info", false},
      {"no worker", spec(1), "/content/a/__sockjs__/t=T/s=0/info", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ResponseRecorder w;
    auto [nextRan, st] = f.Run(w, c.path, c.app);
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(nextRan, !c.taken);
    EXPECT_EQ(w.Sent().Has("X-Frame-Options"), !c.taken);
    if (c.taken) {
      EXPECT_EQ(w.Code(), 200);
      // The information answer in the body shows that the SockJS server really replied; status 200
      // alone would not, since the recorder also reports 200 when nothing was written.
      EXPECT_NE(w.Body().find("\"websocket\":true"), std::string::npos) << w.Body();
    }
  }
}

// The path ends in "info" and names no session, yet the worker in its "w=" part still has to reach
// env for later users of the request.
TEST(SockJSFilterTest, TheInformationRequestNeedsNoEntryAndSetsTheWorker) {
  Fixture f;
  ResponseRecorder w;
  RequestEnv env;
  auto [nextRan, st] = f.Run(w, "/content/a/__sockjs__/t=T/w=W9/s=0/info", spec(1), &env);
  EXPECT_FALSE(nextRan);
  EXPECT_EQ(env.WorkerId, "W9");
  EXPECT_EQ(f.store->Get(""), nullptr);
}

// With a reconnection server present, the path must also carry an "n=" part. The two requests
// differ in "n=R" alone: without it the next handler runs, with it the filter answers.
TEST(SockJSFilterTest, ReconnectionRequiresAnIdentifier) {
  // Being non-null is what matters here, as that turns reconnection on in the Fixture. Connect
  // returns an error if it is ever awaited.
  class noRobust final : public proxy::RobustServer {
   public:
    boost::asio::awaitable<Result<proxy::RobustConnected>> Connect(std::shared_ptr<sockjs::SockJSSession>,
                                                                   const proxy::extractor::Parameters&,
                                                                   proxy::RobustOwner) override {
      co_return Unexpected(errors::New("unused"));
    }
  };
  Fixture f(std::make_shared<noRobust>());
  ResponseRecorder without, with;
  EXPECT_TRUE(f.Run(without, "/content/a/__sockjs__/t=T/w=W/s=0/info", spec(1)).first);
  EXPECT_FALSE(f.Run(with, "/content/a/__sockjs__/t=T/w=W/s=0/n=R/info", spec(1)).first);
  EXPECT_EQ(with.Code(), 200);
}

// In "000/s1/xhr" the session id is "s1", the key of the store entry. Each refused row changes one
// thing against the first request: "t=U" the token, "/content/b" the prefix, id 8 the content. So
// a session id alone does not let a request join a session begun with other details.
TEST(SockJSFilterTest, ALaterRequestOfASessionMustKeepItsTokenPrefixAndContent) {
  struct Case {
    std::string name, path;
    int64_t id;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"same", "/content/a/__sockjs__/t=T/w=W/s=0/000/s1/xhr", 7, false},
      {"other token", "/content/a/__sockjs__/t=U/w=W/s=0/000/s1/xhr", 7, true},
      {"other prefix", "/content/b/__sockjs__/t=T/w=W/s=0/000/s1/xhr", 7, true},
      {"other content", "/content/a/__sockjs__/t=T/w=W/s=0/000/s1/xhr", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ResponseRecorder first, second;
    ASSERT_TRUE(f.Run(first, "/content/a/__sockjs__/t=T/w=W/s=0/000/s1/xhr", spec(1, 7)).second.has_value());
    // Holding this pointer keeps the entry's memory in use, so the comparison at the end cannot
    // match a newer entry that happens to sit at the same address.
    auto entry = f.store->Get("s1");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->SockJSPrefix, "/content/a");
    EXPECT_EQ(entry->RemoteAddr, "10.0.0.1:5000");
    auto [nextRan, st] = f.Run(second, c.path, spec(1, c.id));
    // False for refused requests too: a mismatch ends in an error status and isn't handed to the
    // next handler.
    EXPECT_FALSE(nextRan);
    EXPECT_EQ(!st.has_value(), c.refused);
    if (!st) {
      EXPECT_TRUE(api::IsApiErrorCode(st.error(), 22));
    }
    EXPECT_EQ(f.store->Get("s1"), entry);  // the first entry stays
  }
}

TEST(SockJSFilterTest, AServedRequestReleasesItsEntryWhichGoesAfterTheLifetime) {
  Fixture f;
  ResponseRecorder w;
  ASSERT_TRUE(f.Run(w, "/content/a/__sockjs__/t=T/w=W/s=0/000/s1/xhr", spec(1)).second.has_value());
  ASSERT_NE(f.store->Get("s1"), nullptr);
  std::shared_ptr<SessionInfo> left = f.store->Get("s1");
  // Polls for up to 100 rounds of 10 ms, about one second against a 50 ms lifetime, and stops as
  // soon as the entry is gone. This tolerates a slow machine without making each run wait the full
  // second.
  for (int i = 0; i < 100 && left; i++) {
    std::this_thread::sleep_for(10ms);
    left = f.store->Get("s1");
  }
  EXPECT_EQ(left, nullptr);
}

TEST(SockJSSessionStoreTest, OneEntryPerSessionAndADeletionRemovesOnlyItsOwn) {
  auto store = NewSockJSSessionStore(Duration(20ms));
  bool added = false;
  // Builds the initialiser that fills a new entry. The second call passes "/b", yet the prefix
  // stays "/a", which shows that an existing entry is not filled again.
  auto fill = [](const std::string& prefix) { return [prefix](SessionInfo& in) { in.SockJSPrefix = prefix; }; };
  auto a = store->GetOrAdd("s", fill("/a"), &added);
  EXPECT_TRUE(added);
  auto again = store->GetOrAdd("s", fill("/b"), &added);
  EXPECT_FALSE(added);
  EXPECT_EQ(again, a);
  EXPECT_EQ(a->SockJSPrefix, "/a");

  // A stale deletion (an entry that is no longer the one stored) leaves the
  // live one in place.
  SessionInfo stale;
  // The key matches but the address does not, so nothing is removed. This keeps a late deletion
  // for an old session from taking away a newer entry under the same id.
  store->Delete("s", &stale);
  EXPECT_EQ(store->Get("s"), a);
  store->Delete("s", a.get());
  EXPECT_EQ(store->Get("s"), nullptr);
  // Deleting a key that is not stored has to pass quietly. The pointer is still valid, because a
  // keeps the removed entry alive.
  store->Delete("absent", a.get());
}

}  // namespace
}  // namespace halyard::services::sockjsfilter
