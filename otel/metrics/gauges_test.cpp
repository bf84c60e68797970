/*
 * Runs the gauge groups against the store fixture, once per instantiated backend, and checks what
 * a collection hands to a reader. A test writes rows, initialises one group or all seven on a
 * statement runner, then collects and compares the result flattened to Series values. The groups
 * get their meters from the fixture's provider, so collecting from that provider is what makes
 * them query. A counting runner takes the store's place where a test needs the number of queries
 * or a failure at a chosen one. The capturing logger shows what a group reported instead of
 * returning.
 */
#include "otel/metrics/gauges.h"

#include <gtest/gtest.h>

#include "otel/sdk/meter_provider.h"
#include "store/testing/content_test_fixture.h"
#include "store/oauth_integrations.h"
#include "store/queue.h"
#include "store/testing/counting_runner.h"
#include "zqlog/capturing_logger.h"

namespace halyard::otel::metrics {
namespace {

using namespace std::chrono_literals;

// One series of a collection: the gauge, its attributes as "k=v,..." in
// key order, and the value.
struct Series {
  std::string gauge;
  std::string attrs;
  double value;
  friend bool operator==(const Series&, const Series&) = default;
  // Gives std::sort its order: gauge first, then attributes, then value. Tests that don't care
  // about collection order sort both sides with it.
  friend auto operator<=>(const Series&, const Series&) = default;
  // GoogleTest finds this by argument-dependent lookup, so a failed comparison prints readable
  // series such as content.count{content.type=api} 3.
  friend void PrintTo(const Series& s, std::ostream* os) { *os << s.gauge << "{" << s.attrs << "} " << s.value; }
};

// Keeps the order in which the provider returned scopes, metrics and points, which the unsorted
// comparisons below rely on. A point without attributes, such as a total, gets an empty attrs
// string; one with two reads "job.hostname=node-1,queue.name=default".
std::vector<Series> seriesOf(const sdk::ResourceMetrics& rm) {
  std::vector<Series> out;
  for (const auto& s : rm.Scopes) {
    for (const auto& m : s.Metrics) {
      for (const auto& p : m.Numbers) {
        std::string a;
        for (const auto& kv : p.Attributes) a += (a.empty() ? "" : ",") + kv.Key + "=" + kv.Value.AsString();
        // Integer and floating points both end up as double, so counts and durations compare
        // through one type.
        out.push_back({m.Name, a, p.IsInt ? static_cast<double>(p.Int) : p.Double});
      }
    }
  }
  return out;
}

// Filters without reordering, so indexing the result or comparing it unsorted still reflects the
// collection's order. A gauge that reported nothing gives an empty vector.
std::vector<Series> named(const std::vector<Series>& all, const std::string& gauge) {
  std::vector<Series> out;
  for (const auto& s : all) {
    if (s.gauge == gauge) out.push_back(s);
  }
  return out;
}

class GaugesTest : public store::testing::ContentTest {
 protected:
  // The base set-up comes first because it prepares the fixture that the tests reach through
  // store_. The provider is new for each test, so gauges registered by an earlier test can't show
  // up in a later collection.
  void SetUp() override {
    ContentTest::SetUp();
    logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
    provider_ = std::make_shared<sdk::MeterProvider>(sdk::Resource{});
  }

  // Every group on runner through one gate, as the service makes them.
  Status initAll(const std::shared_ptr<store::StatementRunner>& runner, std::chrono::milliseconds reuse) {
    // One gate for all seven groups: with a reuse of 0ms the tests see fresh values, with 5s a
    // second collection replays the first.
    auto gate = NewCollectionGate(reuse);
    auto m = [this](const char* n) { return provider_->GetMeter(n); };
    groups_.push_back(NewUserMetrics(logger_, m("user"), gate));
    groups_.push_back(NewContentMetrics(logger_, m("content"), gate));
    groups_.push_back(NewIntegrationMetrics(logger_, m("integration"), auth::oauth2::NewOAuthTemplateStore({}), gate));
    groups_.push_back(NewRunningAppsMetrics(logger_, m("application"), gate));
    groups_.push_back(NewScheduleMetrics(logger_, m("schedule"), gate));
    groups_.push_back(NewBundleMetrics(logger_, m("bundle"), gate));
    // The queue group is filled in by hand here. Its hostname becomes the job.hostname attribute
    // and must equal the hostname tests write into queue rows, or their items would not count as
    // held by this node.
    queue_ = std::make_shared<QueueMetrics>();
    queue_->logger = logger_;
    queue_->meter = m("queue");
    queue_->hostname = "node-1";
    groups_.push_back(NewQueueGauges(queue_, gate));
    // Stops at the first group that fails, leaving the later ones uninitialised; callers therefore
    // assert the returned status before collecting.
    for (const auto& g : groups_) HY_TRY(g->InitializeObservableMetrics(runner));
    return Ok();
  }

  // Counts messages equal to the whole text, not those that merely start with it.
  int warnings(const std::string& text) const {
    const auto m = logger_->Messages();
    return static_cast<int>(std::count(m.begin(), m.end(), text));
  }

  std::vector<Series> collect(Status* errs = nullptr) { return seriesOf(provider_->Collect(Context::Background(), errs)); }

  std::shared_ptr<zqlog::CapturingLogger> logger_;
  std::shared_ptr<sdk::MeterProvider> provider_;
  std::vector<std::unique_ptr<ObservableMetrics>> groups_;
  std::shared_ptr<QueueMetrics> queue_;
};

TEST_P(GaugesTest, AnEmptyDatabaseReportsZeroTotalsAndNoBreakdowns) {
  auto counting = std::make_shared<store::testing::CountingRunner>(*store_);
  ASSERT_TRUE(initAll(counting, 5s));
  const auto all = collect();
  EXPECT_EQ(counting->Count(), 27) << "the queries of one collection";
  EXPECT_EQ(named(all, "content.count"), (std::vector<Series>{{"content.count", "", 0}}));
  EXPECT_EQ(named(all, "application.count"), (std::vector<Series>{{"application.count", "", 0}}));
  EXPECT_EQ(named(all, "schedule.count"), (std::vector<Series>{{"schedule.count", "", 0}}));
  EXPECT_TRUE(named(all, "integrations.count").empty());
  EXPECT_TRUE(named(all, "associations.count").empty());
  std::vector<Series> bundles;
  // The windows are listed in string order, not by length of time, because the comparison below
  // doesn't sort: "1y" < "24h" < "30d" < "7d" < "all".
  for (const char* w : {"1y", "24h", "30d", "7d", "all"}) bundles.push_back({"bundles.uploaded", std::string("window=") + w, 0});
  EXPECT_EQ(named(all, "bundles.uploaded"), bundles);
  // Four windows times three roles: an empty database still yields a zero for each pair.
  EXPECT_EQ(named(all, "users.active").size(), 12u);
  for (const char* gauge : {"queue.items.size", "queue.items.age", "queue.items.active_duration"}) {
    SCOPED_TRACE(gauge);
    const auto q = named(all, gauge);
    ASSERT_EQ(q.size(), 4u);
    for (const auto& s : q) EXPECT_EQ(s.value, 0);
  }
  EXPECT_EQ(named(all, "queue.items.active_duration")[0].attrs, "job.hostname=node-1,queue.name=default");
}

// The app added between the collections is the proof: a second round of queries would count it in
// content.count and raise the query count above 27. Both collections have to fall within the 5 s
// reuse time.
TEST_P(GaugesTest, ACollectionSoonAfterTheLastReusesItsValuesWithoutQuerying) {
  auto counting = std::make_shared<store::testing::CountingRunner>(*store_);
  ASSERT_TRUE(initAll(counting, 5s));
  const auto first = collect();
  NewApp("added-between");
  const auto second = collect();
  EXPECT_EQ(counting->Count(), 27);
  EXPECT_EQ(second, first);
}

// The total and the breakdowns are series of the same gauge, told apart only by their attributes.
// Each breakdown counts the same three items again: 3 by type, 2 + 1 by language, 3 by access.
// Adding up all series would thus give 12, so a total must be read from the series without
// attributes.
TEST_P(GaugesTest, ContentBreakdownsSitBesideTheTotal) {
  struct Item {
    const char* name;
    const char* r;
    const char* py;
  };
  for (const Item& i : {Item{"a", "4.3.1", nullptr}, Item{"b", "4.3.1", nullptr}, Item{"c", nullptr, "3.11.4"}}) {
    store::AppRecord app = NewApp(i.name);
    app.AppMode = worker::apptypes::AppMode::API;
    // A null r or py leaves that version unset, which keeps the item out of that language's
    // series: "c" counts only under Python.
    if (i.r) app.RVersion = {i.r, true};
    if (i.py) app.PyVersion = {i.py, true};
    ASSERT_TRUE(store::UpdateAppRecord(*store_, app));
  }
  ASSERT_TRUE(initAll(store_, 0ms));
  auto got = named(collect(), "content.count");
  std::sort(got.begin(), got.end());
  std::vector<Series> want = {
      {"content.count", "", 3},
      {"content.count", "content.type=api", 3},
      {"content.count", "runtime.language=R,runtime.version=4.3.1", 2},
      {"content.count", "runtime.language=Python,runtime.version=3.11.4", 1},
      {"content.count", "access.type=acl", 3},
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// A failed breakdown ends the gauge's callback, but the total it had already observed is still
// delivered, next to an error that carries the gauge's name.
TEST_P(GaugesTest, AFailingQueryStopsTheContentGaugeAfterItsTotal) {
  // Statement 2 is the count by mode, right after the total.
  auto failing = std::make_shared<store::testing::CountingRunner>(*store_, 2);
  // Only this group is created, so statement numbers start with its first query and the whole
  // collection can be compared.
  auto content = NewContentMetrics(logger_, provider_->GetMeter("content"), NewCollectionGate(0ms));
  ASSERT_TRUE(content->InitializeObservableMetrics(failing));
  Status errs = Ok();
  EXPECT_EQ(collect(&errs), (std::vector<Series>{{"content.count", "", 0}}));
  ASSERT_FALSE(errs);
  EXPECT_TRUE(errs.error().Message().starts_with("gauge \"content.count\": ")) << errs.error().Message();
}

// Unlike the content gauge, this one logs a failed window and goes on: the collection's status
// stays Ok, and 12 - 3 = 9 series remain. Only the log tells that a window is absent.
TEST_P(GaugesTest, AFailingActiveUserWindowLeavesTheOtherThree) {
  // Statement 2 is the "7d" window's.
  auto failing = std::make_shared<store::testing::CountingRunner>(*store_, 2);
  auto users = NewUserMetrics(logger_, provider_->GetMeter("user"), NewCollectionGate(0ms));
  ASSERT_TRUE(users->InitializeObservableMetrics(failing));
  Status errs = Ok();
  const auto got = collect(&errs);
  EXPECT_TRUE(errs);
  ASSERT_EQ(got.size(), 9u) << "three windows of three roles";
  for (const auto& s : got) EXPECT_EQ(s.attrs.find("window=7d"), std::string::npos) << s.attrs;
  const auto messages = logger_->Messages();
  EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                         [](const std::string& m) { return m.starts_with("Error querying active users for 7d window: "); }),
            messages.end());
}

// Derives Viewer from a configuration holding "kind"; without it the auth
// type renders empty, which names no auth type.
std::shared_ptr<const auth::oauth2::OAuthTemplate> kindTemplate() {
  auto t = std::make_shared<auth::oauth2::OAuthTemplate>();
  // Has to match the templateId "vault" of the rows in the test below, which look the template up
  // by this id.
  t->Id = "vault";
  t->AuthType = auth::oauth2::MustTemplate("AuthType", "{{if .kind}}Viewer{{end}}");
  return t;
}

// "one" and "two" share template and auth type, so they form one series of 2. "ghost" names a
// template the store doesn't hold and "kindless" renders no auth type; both are logged and left
// out.
TEST_P(GaugesTest, IntegrationsGroupByTemplateAndAuthTypeAndLeaveOutWhatCannotBeNamed) {
  struct Row {
    const char* name;
    const char* templateId;
    bool withKind;
  };
  std::map<std::string, store::OAuthIntegrationRecord> made;
  for (const Row& r : {Row{"one", "vault", true}, Row{"two", "vault", true}, Row{"ghost", "ghost", true},
                       Row{"kindless", "vault", false}}) {
    store::OAuthIntegrationRecord rec;
    rec.Name = {r.name, true};
    rec.Template = r.templateId;
    rec.Config.Map = r.withKind ? ValueMap{{"kind", "viewer"}} : ValueMap{};
    ASSERT_TRUE(store::CreateOAuthIntegration(*store_, rec, {}));
    // Stored after the create call, because the associations below need the Guid and nothing here
    // sets one beforehand.
    made[r.name] = rec;
  }
  // Three associations lead to "vault" integrations (a to one, b and c to two), which gives the
  // expected 3; d hangs on "ghost" and drops out with it. The integration names must exist in
  // made, as operator[] would insert an empty record for an unknown one.
  for (auto [app, integration] : {std::pair{"a", "one"}, {"b", "two"}, {"c", "two"}, {"d", "ghost"}}) {
    store::OAuthAssociationRecord assoc;
    assoc.AppGuid = NewApp(app).Guid;
    assoc.OAuthIntegrationGuid = made[integration].Guid;
    ASSERT_TRUE(store::CreateOAuthAssociation(*store_, assoc));
  }
  auto templates = auth::oauth2::NewOAuthTemplateStore({kindTemplate()});
  auto g = NewIntegrationMetrics(logger_, provider_->GetMeter("integration"), templates, NewCollectionGate(0ms));
  ASSERT_TRUE(g->InitializeObservableMetrics(store_));
  auto got = collect();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<Series>{
                     {"associations.count", "integration.auth_type=Viewer,integration.template=vault", 3},
                     {"integrations.count", "integration.auth_type=Viewer,integration.template=vault", 2},
                 }));
  const auto messages = logger_->Messages();
  for (const char* want : {"Error getting template ghost: ", "Error getting auth type for template vault: "}) {
    SCOPED_TRACE(want);
    EXPECT_NE(std::find_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(want); }),
              messages.end());
  }
}

TEST_P(GaugesTest, QueueGaugesTimeTheOldestItemsAndSkipAHeldItemWithoutAStart) {
  ASSERT_TRUE(store::QueuePush(*store_, "git", 1, store::Bytes{{'g'}}, 0));
  ASSERT_TRUE(store::QueuePush(*store_, "default", 1, store::Bytes{{'d'}}, 0));
  const auto ago = std::chrono::system_clock::now() - 90s;
  // Without a WHERE clause this backdates both items, so the age expected for "git" is 90 s.
  ASSERT_TRUE(store_->ExecArgs(store_->Rebind("UPDATE queue SET created_time = ?"), {store::SqlValue::Time(ago)}));
  // This node holds the "default" item since 30 s and the "git" one without a start.
  ASSERT_TRUE(store_->ExecArgs(store_->Rebind("UPDATE queue SET hostname = ?, started_time = ? WHERE name = ?"),
                               {store::SqlValue::Text("node-1"),
                                store::SqlValue::Time(std::chrono::system_clock::now() - 30s),
                                store::SqlValue::Text("default")}));
  ASSERT_TRUE(store_->ExecArgs(store_->Rebind("UPDATE queue SET hostname = ? WHERE name = ?"),
                               {store::SqlValue::Text("node-1"), store::SqlValue::Text("git")}));
  ASSERT_TRUE(initAll(store_, 0ms));
  const auto all = collect();
  // Returns nullopt for an absent series, which keeps "not reported" apart from a reported 0.
  auto value = [&](const std::string& gauge, const std::string& attrs) -> std::optional<double> {
    for (const auto& s : all) {
      if (s.gauge == gauge && s.attrs == attrs) return s.value;
    }
    return std::nullopt;
  };
  EXPECT_EQ(value("queue.items.size", "queue.name=git"), 1);
  EXPECT_EQ(value("queue.items.size", "queue.name=memberships"), 0);
  // The 5 s tolerance covers the time between writing the rows and collecting. A missing series
  // becomes 0 through value_or and so fails the check too.
  EXPECT_NEAR(value("queue.items.age", "queue.name=git").value_or(0), 90, 5);
  EXPECT_EQ(value("queue.items.age", "queue.name=job-finalizer"), 0);
  EXPECT_NEAR(value("queue.items.active_duration", "job.hostname=node-1,queue.name=default").value_or(0), 30, 5);
  // A held item without a start has no duration to report, so its series is omitted rather than
  // set to 0, and the single collection logs one warning.
  EXPECT_EQ(value("queue.items.active_duration", "job.hostname=node-1,queue.name=git"), std::nullopt);
  EXPECT_EQ(warnings("Active job in queue git has no started_time"), 1);
}

// A null runner has to be refused at initialisation, before a collection could use it. The texts
// are compared exactly, including the differing capital in "store" and "Store".
TEST_P(GaugesTest, AGroupWithoutAStoreFailsWithItsText) {
  auto gate = NewCollectionGate();
  struct Case {
    std::unique_ptr<ObservableMetrics> g;
    std::string message;
  };
  Case cases[] = {
      {NewUserMetrics(logger_, provider_->GetMeter("u"), gate), "store cannot be nil"},
      {NewIntegrationMetrics(logger_, provider_->GetMeter("i"), auth::oauth2::NewOAuthTemplateStore({}), gate),
       "Store cannot be nil"},
      {NewRunningAppsMetrics(logger_, provider_->GetMeter("r"), gate),
       "store is required to initialize running apps metrics"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    Status st = c.g->InitializeObservableMetrics(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
  }
}

// TEST_P only defines the cases; this instantiation supplies the backends they run on.
HALYARD_INSTANTIATE_BACKENDS(GaugesTest);

}  // namespace
}  // namespace halyard::otel::metrics
