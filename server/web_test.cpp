/*
 * Checks the row tables that register the front handler's filters and services, first with small
 * hand-made rows and then with the real ones. Two recording handlers keep what RegisterFilterRows
 * and RegisterServiceRows pass to them, one the names and the other the filters with their hints.
 * The tests on real rows call a row's maker, hint and idle condition directly, without a handler,
 * and compare what the row claims with what the made filter or service does. They find a row at
 * index number minus one, which holds only while the ordering test passes.
 */
#include "server/web_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "logger/debug/regions.h"
#include "server/web_filters.h"
#include "services/testing/response_recorder.h"

namespace halyard::server {
namespace {

// Keeps the names in registration order.
class namesHandler final : public services::Handler {
 public:
  // Drops the filter, its blocking kind and its hint, so a test using this handler can compare
  // only which rows were registered and in what order.
  void RegisterFilter(std::string name, services::Filter, services::Blocking, services::FilterApplies) override {
    filters.push_back(std::move(name));
  }
  void RegisterService(std::string name, services::ServiceFactory, services::Blocking,
                       services::ServiceApplies) override {
    services.push_back(std::move(name));
  }
  void ServeHTTP(http::ResponseWriter&, http::Request&) override {}
  std::vector<std::string> filters;
  std::vector<std::string> services;
};

// Does nothing but call next and return its status, so the rows built on it differ only in their
// conditions, flags and names.
Result<services::Filter> passFilter(WebBuild&) {
  return services::Filter(
      [](http::ResponseWriter& w, http::Request& r, services::RequestEnv& env, services::FilterTarget next) {
        return next(w, r, env);
      });
}
// The factory yields a null service. That is enough here because namesHandler stores the name and
// never calls the factory.
Result<services::ServiceFactory> nullService(WebBuild&) {
  return services::ServiceFactory([] { return std::shared_ptr<services::Service>(); });
}

TEST(WebTables, RowsWithAMakerAndAHoldingConditionAreRegisteredTheOthersNamedAsNotBuilt) {
  auto cfg = config::NewDefaultConfiguration();
  ASSERT_TRUE(cfg);
  (*cfg)->Server.ContentTypeSniffing = true;
  // Each row takes a different path: 1 has no condition, 2 has a maker but a failing condition, 3
  // has no maker, 4 has neither a maker nor a holding condition, 5 is server-only with a provider
  // name to fill in, and 6 lies outside the first range.
  const std::vector<FilterRow> filters = {
      {1, "first", false, services::Blocking::kMay, nullptr, &passFilter, ""},
      {2, "sniffing_off", false, services::Blocking::kMay, [](const WebBuild& b) { return !b.cfg->Server.ContentTypeSniffing; }, &passFilter, ""},
      {3, "missing", false, services::Blocking::kMay, nullptr, nullptr, ""},
      {4, "missing_but_off", false, services::Blocking::kMay, [](const WebBuild& b) { return !b.cfg->Server.ContentTypeSniffing; }, nullptr, ""},
      {5, "%sNamed", true, services::Blocking::kMay, nullptr, &passFilter, ""},
      {6, "later", false, services::Blocking::kMay, nullptr, &passFilter, ""},
  };
  const std::vector<ServiceRow> services = {
      {1, "one", false, services::Blocking::kMay, nullptr, &nullService, ""},
      {2, "two", false, services::Blocking::kMay, nullptr, nullptr, ""},
      {3, "three", true, services::Blocking::kMay, nullptr, &nullService, ""},
  };
  WebInputs in;
  // The positional values fill WebBuild up to servicesDebug, and the members after it keep their
  // defaults. WebBuild holds in by reference, so in must outlive b.
  WebBuild b{Context::Background(), zqlog::DefaultLogger(), *cfg, nullptr, in, nullptr};
  namesHandler h;
  std::vector<std::string> notBuilt;
  // Both ends of the range count: row 5 is registered by this call, while row 6 waits for the
  // second one.
  RegisterFilterRows(h, b, filters, 1, 5, notBuilt);
  RegisterServiceRows(h, b, services, 1, 3, notBuilt);
  // "%sNamed" becomes "Named" because the provider's name is empty in this build. Its presence
  // also shows that these inputs count as the server.
  EXPECT_EQ(h.filters, (std::vector<std::string>{"first", "Named"}));
  EXPECT_EQ(h.services, (std::vector<std::string>{"one", "three"}));
  // Both calls append to the same list, filters before services. Row 4 has no maker either, but
  // its condition fails first, so it is switched off and not reported.
  EXPECT_EQ(notBuilt, (std::vector<std::string>{"missing", "two"}));
  RegisterFilterRows(h, b, filters, 6, 6, notBuilt);
  EXPECT_EQ(h.filters.back(), "later");
}

// The rows are numbered as the chain and the service list run them; a row
// moved or dropped while filling in a maker breaks the order.
TEST(WebTables, RowsStandInTheirNumberedOrder) {
  // Index i must hold number i + 1, so a gap, a duplicate or a swap fails at the first row out of
  // place.
  for (size_t i = 0; i < FilterRows().size(); ++i) EXPECT_EQ(FilterRows()[i].number, static_cast<int>(i) + 1);
  for (size_t i = 0; i < ServiceRows().size(); ++i) EXPECT_EQ(ServiceRows()[i].number, static_cast<int>(i) + 1);
  // The numbering alone would still pass if the last row were dropped; the fixed sizes catch that,
  // and must change when a row is added.
  EXPECT_EQ(FilterRows().size(), 28u);
  EXPECT_EQ(ServiceRows().size(), 23u);
}

// Keeps each filter with the hint it was registered with.
class hintsHandler final : public services::Handler {
 public:
  // Keeps the hint as a plain function pointer, so a test can compare it with the one in the row
  // as well as call it.
  void RegisterFilter(std::string, services::Filter f, services::Blocking, services::FilterApplies applies) override {
    filters.emplace_back(std::move(f), applies);
  }
  void RegisterService(std::string, services::ServiceFactory, services::Blocking, services::ServiceApplies) override {}
  void ServeHTTP(http::ResponseWriter&, http::Request&) override {}
  std::vector<std::pair<services::Filter, services::FilterApplies>> filters;
};

// Accepts every request, so a false answer from a registered hint proves that this one was
// replaced.
bool anyRequest(const http::Request&, const services::RequestEnv&) { return true; }

TEST(WebTables, AnIdleRowIsSkippedForEveryRequestWhileTheSessionTextsAreOff) {
  auto cfg = config::NewDefaultConfiguration();
  ASSERT_TRUE(cfg);
  // The two rows differ only in name and in what their idle condition returns, so any difference
  // in the registered hints comes from that condition.
  const std::vector<FilterRow> rows = {
      {1, "idle", false, services::Blocking::kNever, nullptr, &passFilter, "", anyRequest,
       [](const WebBuild&) { return true; }},
      {2, "busy", false, services::Blocking::kNever, nullptr, &passFilter, "", anyRequest,
       [](const WebBuild&) { return false; }},
  };
  WebInputs in;
  WebBuild b{Context::Background(), zqlog::DefaultLogger(), *cfg, nullptr, in, nullptr};
  hintsHandler h;
  std::vector<std::string> notBuilt;
  RegisterFilterRows(h, b, rows, 1, 2, notBuilt);
  ASSERT_EQ(h.filters.size(), 2u);
  // A row that is not idle keeps its own hint unchanged.
  EXPECT_EQ(h.filters[1].second, &anyRequest);
  const services::FilterApplies idle = h.filters[0].second;
  ASSERT_NE(idle, nullptr);
  const http::Request r = services::testing::NewRequest("GET", "/__api__/v1/user");
  EXPECT_FALSE(idle(r, services::RequestEnv{}));
  // The authentication steps log their passing on there: they run again.
  zqlog::Enable(logger::debug::Session);
  // The same hint now answers true without a new registration, so it reads the region's state on
  // each call.
  EXPECT_TRUE(idle(r, services::RequestEnv{}));
  // The debug region is process-wide state; left on, it would change the hint's answer for later
  // tests.
  zqlog::Disable(logger::debug::Session);
}

// A row's idle condition must say what its filter does under the settings:
// one it calls idle passes every request on and answers nothing.
TEST(WebTables, AFilterItsSettingsLeaveIdlePassesEveryRequestOnUntouched) {
  // Pairs a row number with a setting that gives its filter work to do. The default configuration
  // serves as the idle side for every case.
  struct Case {
    int row;
    void (*busy)(config::Configuration&);
  };
  const std::vector<Case> cases = {
      {1, [](config::Configuration& c) { c.Server.CustomHeaders = config::StringSliceType({"X-A: 1"}); }},
      {9, [](config::Configuration& c) { c.Server.RootRedirect = "/halyard"; }},
      {17, [](config::Configuration& c) { ASSERT_TRUE(c.Server.MinDockhandVersion.Set("1.0.0")); }},
  };
  WebInputs in;
  for (const Case& c : cases) {
    const FilterRow& row = FilterRows()[static_cast<size_t>(c.row - 1)];
    SCOPED_TRACE(std::string(row.name));
    ASSERT_NE(row.idle, nullptr);
    auto cfg = config::NewDefaultConfiguration();
    ASSERT_TRUE(cfg);
    WebBuild b{Context::Background(), zqlog::DefaultLogger(), *cfg, nullptr, in, nullptr};
    // Under the defaults the condition must hold; otherwise the pass-through checks below would
    // say nothing about idleness.
    ASSERT_TRUE(row.idle(b));
    auto made = row.make(b);
    ASSERT_TRUE(made);
    for (const char* target : {"/", "/halyard", "/__api__/v1/user"}) {
      http::Request r = services::testing::NewRequest("GET", target);
      // Version 0.1.0 is below the minimum of 1.0.0 that the busy setting of row 17 uses, so the
      // request is one a version check could care about.
      r.Header.Set("User-Agent", "dockhand/0.1.0");
      services::testing::ResponseRecorder w;
      services::RequestEnv env;
      bool passed = false;
      auto next = [&](http::ResponseWriter&, http::Request&, services::RequestEnv&) -> Status {
        passed = true;
        return {};
      };
      ASSERT_TRUE((*made)(w, r, env, services::FilterTarget(next)));
      EXPECT_TRUE(passed) << target;
      // Catches a filter that adds a header and still calls next, which the passed flag alone
      // would miss.
      EXPECT_TRUE(w.Header().empty()) << target;
    }
    // The opposite direction: with the setting in place the condition must turn false, or a filter
    // with work to do would be registered with the hint that refuses requests.
    auto busy = config::NewDefaultConfiguration();
    ASSERT_TRUE(busy);
    c.busy(**busy);
    WebBuild bb{Context::Background(), zqlog::DefaultLogger(), *busy, nullptr, in, nullptr};
    EXPECT_FALSE(row.idle(bb));
  }
}

// A service row's hint may skip only requests its service would refuse:
// every path a marker service takes passes the hint, and the content and
// API paths that take none of them are skipped.
TEST(WebTables, AMarkerServiceHintSkipsOnlyPathsItsServiceRefuses) {
  auto cfg = config::NewDefaultConfiguration();
  ASSERT_TRUE(cfg);
  WebInputs in;
  WebBuild b{Context::Background(), zqlog::DefaultLogger(), *cfg, nullptr, in, nullptr};
  const std::vector<std::string> paths = {
      "/__extendsession__", "/content/1/__extendsession__/", "/__api__/__extendsession__",
      "/__metrics__/", "/__api__/__metrics__/x", "/content/7/__metrics__/a",
      "/__assets__", "/__assets__/a.js", "/content/7/__assets__/a.js", "/__api__/__assets__/x", "/x/__assets__",
      "/__preview__/p.css", "/a/__unauthorized__", "/__unauthorized__/u.svg",
      "/__api__/v1/tasks/x", "/__api__/", "/content/9f1c2b3a-0000-4000-8000-000000000001/",
      "/content/9f1c2b3a-0000-4000-8000-000000000001/app_main/x_y", "/_w_1/", "/", ""};
  // Counts accepted pairs of service and path. Without it, services that refuse everything would
  // let the loop succeed without checking a single hint.
  int accepted = 0;
  for (const int number : {1, 6, 11, 12, 13}) {
    const ServiceRow& row = ServiceRows()[static_cast<size_t>(number - 1)];
    SCOPED_TRACE(std::string(row.name));
    ASSERT_NE(row.applies, nullptr);
    auto factory = row.make(b);
    ASSERT_TRUE(factory);
    const std::shared_ptr<services::Service> svc = (*factory)();
    ASSERT_NE(svc, nullptr);
    for (const std::string& path : paths) {
      http::Request r = services::testing::NewRequest("GET", "/");
      // The path is set on the finished request, so entries such as the empty string reach
      // CanHandle exactly as listed.
      r.URL.Path = path;
      const services::RequestEnv env;
      const bool handled = svc->CanHandle(r, env);
      accepted += handled ? 1 : 0;
      // The check runs one way only. A hint may let through a path the service then refuses, at
      // the cost of a wasted call, but a hint that refuses a handled path would hide the service
      // from that request.
      if (handled) {
        EXPECT_TRUE(row.applies(r, env)) << path;
      }
    }
  }
  // The table reaches every service at least once.
  EXPECT_GE(accepted, 5);
  // A hint that accepts everything would satisfy the loop above, so the first row's hint must also
  // refuse these ordinary API, content and worker paths.
  for (const char* path : {"/__api__/v1/tasks/x", "/content/9f1c2b3a-0000-4000-8000-000000000001/", "/_w_1/a"}) {
    http::Request r = services::testing::NewRequest("GET", "/");
    r.URL.Path = path;
    EXPECT_FALSE(ServiceRows()[0].applies(r, services::RequestEnv{})) << path;
  }
}

}  // namespace
}  // namespace halyard::server
