/*
 * Runs each filter by itself on a made-up request and checks what reaches the step behind it: the
 * path, the environment and the status. The worker-id tests are driven by tables and need no
 * store. The others share a fixture holding one content item, which a test gives a bundle, a mode
 * or an access type before sending requests. Whether a spec was kept or built again is judged by
 * comparing pointers, and whether a rebuild began by counting calls of the start function.
 */
#include "filters/content_filters.h"

#include <gtest/gtest.h>

#include "cerrors/cerrors.h"
#include "services/errors.h"
#include "services/testing/response_recorder.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/content_config.h"
#include "store/db.h"
#include "store/generations.h"
#include "store/testing/report_test_fixture.h"
#include "util/blocking.h"
#include "util/testing/fs.h"
#include "zqlog/test_support.h"

namespace halyard::filters {
namespace {

using services::RequestEnv;
using services::testing::NewRequest;
using services::testing::ResponseRecorder;
using worker::apptypes::AppMode;

// Runs filter on a request and reports what reached the next step.
struct FilterRun {
  ResponseRecorder w;
  RequestEnv env;
  bool passed = false;
  // Written by the next step alone, so it stays empty when the filter answers the request itself.
  std::string path;
  Status status;
};
// The request and the environment are taken by value, so a filter may rewrite them without
// touching the caller's copies. The environment is moved into the result first, because what the
// filter sets there is what the tests read afterwards.
FilterRun run(const services::Filter& filter, http::Request r, RequestEnv env = {}) {
  FilterRun out;
  out.env = std::move(env);
  auto next = [&](http::ResponseWriter&, http::Request& req, RequestEnv&) -> Status {
    out.passed = true;
    // Read inside the next step, so this is the path after the filter's rewriting, not the one the
    // test asked for.
    out.path = req.URL.Path;
    return {};
  };
  out.status = filter(out.w, r, out.env, services::FilterTarget(next));
  return out;
}

// With redirects on, a path that ends at its worker segments is redirected: "/_w_a1/_w_b2/" keeps
// only the last one, or none under isolation. A path that goes on to a file, such as
// "/_w_b2/report.XDM", is stripped and passed on instead. Where path and cookie both name a
// worker, the cookie's "c7" wins over the path's "b2".
TEST(WorkerIdFilter, RedirectsOrStripsWorkerSegments) {
  struct Case {
    bool redirects;
    bool isolation;
    std::string target;
    std::string cookie;
    std::string location;  // a 307 when set
    std::string path;
    std::string workerId;
  };
  const std::vector<Case> cases = {
      {true, false, "/content/42/_w_a1/_w_b2/?q=1", "", "/content/42/_w_b2/?q=1", "", ""},
      {true, true, "/content/42/_w_a1/_w_b2/", "", "/content/42/", "", ""},
      {false, false, "/content/42/_w_a1/_w_b2/", "", "", "/content/42/", "b2"},
      {true, false, "/content/42/_w_b2/report.XDM", "", "", "/content/42/report.XDM", "b2"},
      {true, false, "/content/42/_w_a1/_w_b2/lib/app.js", "", "", "/content/42/lib/app.js", "b2"},
      {true, false, "/content/42/?w=q9", "", "", "/content/42/", "q9"},
      {false, false, "/content/42/_w_b2/", "c7", "", "/content/42/", "c7"},
      {false, false, "/content/42/", "c7", "", "/content/42/", "c7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = NewRequest("GET", c.target);
    // The worker cookie comes second in the header, so reading just the first pair would fail the
    // cookie rows.
    if (!c.cookie.empty()) r.Header.Set("Cookie", std::string("other=1.5; ") + kWorkerIdCookie + "=" + c.cookie);
    // The chain asks the hint first: every request the filter acts on passes it.
    EXPECT_TRUE(MayNameWorker(r, RequestEnv{}));
    FilterRun out = run(NewWorkerIdFilter(c.redirects, c.isolation), std::move(r));
    ASSERT_TRUE(out.status);
    if (!c.location.empty()) {
      EXPECT_FALSE(out.passed);
      EXPECT_EQ(out.w.Code(), 307);
      EXPECT_EQ(out.w.Sent().Get("Location"), c.location);
      // A redirect ends the request, so the path and worker columns of such a row hold nothing to
      // compare.
      continue;
    }
    EXPECT_TRUE(out.passed);
    EXPECT_EQ(out.path, c.path);
    EXPECT_EQ(out.env.WorkerId, c.workerId);
  }
  // What the hint refuses the filter passes on untouched.
  for (const std::string cookie : {"", "other=1; halyard.worker=c7", "a=1.2.3; halyard.workeri=c7", "x.workerid=c7"}) {
    // Near misses: the path segment lacks the underscore of "/_w_", and the cookie names are cut
    // short or carry another prefix. None of them may count as naming a worker.
    auto r = NewRequest("GET", "/content/42/w_b2/");
    if (!cookie.empty()) r.Header.Set("Cookie", cookie);
    EXPECT_FALSE(MayNameWorker(r, RequestEnv{}));
    FilterRun out = run(NewWorkerIdFilter(true, false), std::move(r));
    EXPECT_TRUE(out.passed);
    EXPECT_EQ(out.path, "/content/42/w_b2/");
    EXPECT_EQ(out.env.WorkerId, "");
  }
}

// Lets in only the listed users.
class ListAuthorizer final : public services::common::AppSpecAuthorizer {
 public:
  std::set<int64_t> allowed;
  Status Authorize(const store::UserRecord* user, const worker::AppSpec&, bool) const override {
    // A null user is an anonymous request and is refused whatever the list holds.
    if (user && allowed.contains(user->Id)) return {};
    return Unexpected(services::ErrUnauthorizedAccess);
  }
};

class ContentFiltersTest : public store::testing::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    cfg_ = std::make_shared<config::Configuration>();
    // Lets "/content/" be followed by a number or a GUID, which the tests that ask for one item
    // under both prefixes rely on.
    cfg_->Server.AppURIType = config::URIIdType("ID_AND_GUID");
    // The run-as callback gives the same empty answer for any record, so building a spec depends
    // on no account set up on the machine.
    factory_ = worker::appspec::NewFactory(logger_, [](const store::AppRecord&, int64_t) {
      return Result<apps::runas::RunAs>(apps::runas::RunAs{});
    }, {}, false);
  }

  // The item gets an active bundle and the mode.
  store::BundleRecord activate(AppMode mode) {
    // The bundle row is created first because the item needs its id. app_ is changed along with
    // the store, so a test that later edits app_ and saves it again keeps the bundle and the mode.
    store::BundleRecord b;
    b.AppId = app_.Id;
    EXPECT_TRUE(store::CreateBundleRecord(*store_, b));
    app_.AppMode = mode;
    app_.BundleId = store::NullInt64{b.Id.Int64(), true};
    EXPECT_TRUE(store::UpdateAppRecord(*store_, app_));
    return b;
  }

  std::shared_ptr<zqlog::Logger> logger_ =
      zqlog::testing::NewTestLogger(std::make_shared<zqlog::testing::MemoryWriter>());
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<worker::appspec::Factory> factory_;
};

TEST_P(ContentFiltersTest, AppSpecOnlyForContentWithAnActiveBundle) {
  auto filter = NewAppSpecFilter(store_, cfg_, factory_);
  const std::string path = "/content/" + std::to_string(app_.Id) + "/";
  // Nothing has been activated yet: the item exists, but without an active bundle the request goes
  // on with no spec, and without an error.
  FilterRun none = run(filter, NewRequest("GET", path));
  EXPECT_TRUE(none.passed);
  EXPECT_EQ(none.env.AppSpec, nullptr);

  const store::BundleRecord b = activate(AppMode::Static);
  FilterRun some = run(filter, NewRequest("GET", path + "index.html"));
  ASSERT_TRUE(some.passed);
  ASSERT_NE(some.env.AppSpec, nullptr);
  EXPECT_EQ(some.env.AppSpec->Prefix, "/content/" + std::to_string(app_.Id));
  EXPECT_EQ(some.env.AppSpec->BundleId, b.Id);
  EXPECT_FALSE(some.env.AppSpec->SkipAuth);

  FilterRun reserved = run(filter, NewRequest("GET", "/__api__/v1/content"));
  EXPECT_TRUE(reserved.passed);
  EXPECT_EQ(reserved.env.AppSpec, nullptr);
}

TEST_P(ContentFiltersTest, AWorkerAppsSpecIsBuiltAgainOnlyAfterItsRecordChanges) {
  // Specs are reused only while generations are live; the end of the test switches this off to
  // show the difference.
  store_->SqlDB()->Generations()->SetLive(true);
  auto filter = NewAppSpecFilter(store_, cfg_, factory_);
  activate(AppMode::PythonFastAPI);
  const std::string byId = "/content/" + std::to_string(app_.Id);
  const std::string byGuid = "/content/" + app_.Guid.String();
  auto specOf = [&](const std::string& path, int64_t user = 0) {
    RequestEnv env;
    if (user != 0) {
      auto u = std::make_shared<store::UserRecord>();
      u->Id = user;
      u->Confirmed = true;
      env.SetUser(u);
    }
    FilterRun out = run(filter, NewRequest("GET", path + "/x"), std::move(env));
    EXPECT_TRUE(out.passed);
    return out.env.AppSpec;
  };
  auto first = specOf(byId);
  ASSERT_NE(first, nullptr);
  // The same pointer means the kept spec was handed out; an equal but newly built one would fail
  // here.
  EXPECT_EQ(specOf(byId), first);
  // Each prefix and each visitor has a spec of its own.
  auto guided = specOf(byGuid);
  ASSERT_NE(guided, nullptr);
  EXPECT_EQ(guided->Prefix, byGuid);
  EXPECT_EQ(first->Prefix, byId);
  auto visited = specOf(byId, 7);
  EXPECT_NE(visited, first);
  EXPECT_EQ(specOf(byId, 7), visited);

  // Saving the record must retire the specs under both prefixes, not just the one that is asked
  // for first.
  app_.Name = "renamed";
  ASSERT_TRUE(store::UpdateAppRecord(*store_, app_));
  auto renamed = specOf(byId);
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->ShortName, "renamed");
  EXPECT_EQ(specOf(byGuid)->ShortName, "renamed");

  // While other processes' writes may go unseen, nothing kept is used.
  store_->SqlDB()->Generations()->SetLive(false);
  // The old spec is still held by renamed, so a new one cannot land at its address and the unequal
  // pointers do prove a new build.
  EXPECT_NE(specOf(byId), renamed);
}

// A static site's spec is kept as a worker app's, but for a bundle named
// below its prefix, which is looked up each time; a deployment is seen at
// once.
TEST_P(ContentFiltersTest, AStaticSitesSpecIsKeptUnlessThePathNamesABundle) {
  store_->SqlDB()->Generations()->SetLive(true);
  auto filter = NewAppSpecFilter(store_, cfg_, factory_);
  const store::BundleRecord first = activate(AppMode::Static);
  // This bundle belongs to the item but is never made active, so a path has to name it to reach
  // it.
  store::BundleRecord other;
  other.AppId = app_.Id;
  ASSERT_TRUE(store::CreateBundleRecord(*store_, other));
  const std::string byId = "/content/" + std::to_string(app_.Id);
  auto specOf = [&](const std::string& path) {
    FilterRun out = run(filter, NewRequest("GET", path));
    EXPECT_TRUE(out.passed);
    return out.env.AppSpec;
  };
  auto kept = specOf(byId + "/index.html");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(specOf(byId + "/figure.png"), kept);
  const std::string named = byId + "/_rev" + std::to_string(other.Id.Int64()) + "/index.html";
  auto revision = specOf(named);
  ASSERT_NE(revision, nullptr);
  EXPECT_EQ(revision->BundleId, other.Id);
  EXPECT_EQ(revision->Prefix, byId + "/_rev" + std::to_string(other.Id.Int64()));
  EXPECT_NE(specOf(named), revision);
  // Looking up a named bundle must not replace the spec kept for the plain prefix.
  EXPECT_EQ(specOf(byId + "/")->BundleId, first.Id);

  const store::BundleRecord next = activate(AppMode::Static);
  auto deployed = specOf(byId + "/index.html");
  ASSERT_NE(deployed, nullptr);
  EXPECT_EQ(deployed->BundleId, next.Id);
  EXPECT_NE(deployed->AppDir, kept->AppDir);
}

TEST_P(ContentFiltersTest, AppSpecOnTheIOThreadHandsBackWhatIsNotInMemory) {
  auto filter = NewAppSpecFilter(store_, cfg_, factory_);
  // Makes this thread count as an I/O thread until the end of the test. Nothing has read the item
  // through the filter before, so its record has to come from the store.
  util::NonBlockingScope scope;
  FilterRun cold = run(filter, NewRequest("GET", "/content/" + std::to_string(app_.Id) + "/"));
  ASSERT_FALSE(cold.status);
  EXPECT_TRUE(errors::Is(cold.status.error(), util::ErrWouldBlock));
  EXPECT_FALSE(cold.passed) << "not taken for a path that names no content";
}

TEST_P(ContentFiltersTest, ConfigurationKeepsAnAccessListAndRaisesShortTimeouts) {
  app_.AppMode = AppMode::XdmStatic;
  app_.AccessType = "acl";
  ASSERT_TRUE(store::UpdateAppRecord(*store_, app_));
  auto filter = NewConfigureAppSpecFilter(store_, cfg_, factory_);
  const std::string target = "/__configure__/" + std::to_string(default_.Id.Underlying()) + "/abc/";

  // Without parameters there is nothing to configure, so the request passes on with no spec
  // although the variant exists.
  FilterRun plain = run(filter, NewRequest("GET", target));
  EXPECT_TRUE(plain.passed);
  EXPECT_EQ(plain.env.AppSpec, nullptr);

  app_.HasParameters = true;
  ASSERT_TRUE(store::UpdateAppRecord(*store_, app_));
  for (const std::string access : {"acl", "logged_in", "all"}) {
    SCOPED_TRACE(access);
    app_.AccessType = access;
    ASSERT_TRUE(store::UpdateAppRecord(*store_, app_));
    FilterRun out = run(filter, NewRequest("GET", target + "page"));
    ASSERT_TRUE(out.status) << out.status.error().Message();
    ASSERT_NE(out.env.AppSpec, nullptr);
    const worker::AppSpec& spec = *out.env.AppSpec;
    // An access list is kept as it is, while "logged_in" and "all" both end as "logged_in": a
    // configuration session is not open to anonymous visitors even where the content is.
    EXPECT_EQ(spec.AccessType, access == "acl" ? "acl" : "logged_in");
    // The prefix stops after the instance name, without a slash; "page" is not part of it.
    EXPECT_EQ(spec.Prefix, "/__configure__/" + std::to_string(default_.Id.Underlying()) + "/abc");
    EXPECT_EQ(spec.UniqueAppInstanceID, "abc");
    EXPECT_TRUE(spec.ConfigureParameters);
    EXPECT_EQ(spec.AuthRole, auth::authroles::AppRole::Editor);
  }
  FilterRun unknown = run(filter, NewRequest("GET", "/__configure__/999999/abc/"));
  EXPECT_TRUE(unknown.passed);
  EXPECT_EQ(unknown.env.AppSpec, nullptr);
}

TEST_P(ContentFiltersTest, RebuildsOnlyForAllowedViewersAndBacksOff) {
  util::testing::TempDir data;
  // The settings source is shared by the whole process, hence the reset at the end of the test.
  store::SetContentSettingsSource([d = data.path()] {
    store::ContentSettings s;
    s.DataDir = d;
    return s;
  });
  store::BundleRecord b;
  b.AppId = app_.Id;
  ASSERT_TRUE(store::CreateBundleRecord(*store_, b));
  app_.AppMode = AppMode::Brisca;
  app_.BundleId = store::NullInt64{b.Id.Int64(), true};
  app_.BuildStatus = store::BuildStatus::BuildStatusEmpty;
  ASSERT_TRUE(store::UpdateAppRecord(*store_, app_));
  app_ = store::testing::ValueOf(store::GetAppRecord(*store_, app_.Id));
  // The rebuild reads the bundle's own directory.
  util::testing::WriteFile(app_.AppDir().String + "/manifest.json", R"({"version":1,"metadata":{"appmode":"brisca"}})");

  auto authorizer = std::make_shared<ListAuthorizer>();
  authorizer->allowed.insert(owner_.Id);
  // The backoff's clock reads this variable on each call, so moving it forward stands in for
  // waiting.
  auto now = std::chrono::steady_clock::now();
  auto backoff = std::make_shared<RebuildBackoff>([&] { return now; });
  int started = 0;
  auto filter = NewRebuildFilter(logger_, store_, authorizer, backoff, [&](const RebuildRequest& req) -> Status {
    EXPECT_EQ(req.owner.Id, owner_.Id);
    // The first and the repeated request get the same rebuild answer, so this count alone tells
    // whether a build was started.
    ++started;
    return {};
  });
  auto spec = std::make_shared<worker::AppSpec>();
  spec->Id = app_.Id;
  spec->AppGUID = app_.Guid.String();
  spec->Mode = AppMode::Brisca;
  spec->BuildStatus = store::BuildStatus::BuildStatusEmpty;

  RequestEnv anonymous;
  anonymous.AppSpec = spec;
  // The authorizer refuses a request without a user, yet the filter passes it on instead of
  // failing: refusing is left to a later step.
  FilterRun passed = run(filter, NewRequest("GET", "/content/1/"), anonymous);
  EXPECT_TRUE(passed.passed);
  EXPECT_EQ(started, 0);

  RequestEnv viewer;
  viewer.AppSpec = spec;
  store::UserRecord owner = owner_;
  owner.Confirmed = true;
  viewer.SetUser(owner);
  // The rebuild page travels as an error status, not as something written to the response.
  auto isRebuild = [](const Status& s) { return !s && cerrors::IsRebuildError(s.error()); };
  EXPECT_TRUE(isRebuild(run(filter, NewRequest("GET", "/content/1/"), viewer).status));
  EXPECT_EQ(started, 1);
  // The build failed and left status 0: the page again, no second build.
  EXPECT_TRUE(isRebuild(run(filter, NewRequest("GET", "/content/1/"), viewer).status));
  EXPECT_EQ(started, 1);
  // Past the wait that follows the first start, so the next request may start a second build.
  now += std::chrono::seconds(61);
  EXPECT_TRUE(isRebuild(run(filter, NewRequest("GET", "/content/1/"), viewer).status));
  EXPECT_EQ(started, 2);
  store::SetContentSettingsSource(nullptr);
}

// The TEST_P bodies above run only through this instantiation, once for each backend.
HALYARD_INSTANTIATE_BACKENDS(ContentFiltersTest);

}  // namespace
}  // namespace halyard::filters
