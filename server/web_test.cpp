#include "server/web_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halyard::server {
namespace {

// Keeps the names in registration order.
class namesHandler final : public services::Handler {
 public:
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

Result<services::Filter> passFilter(WebBuild&) {
  return services::Filter(
      [](http::ResponseWriter& w, http::Request& r, services::RequestEnv& env, services::FilterTarget next) {
        return next(w, r, env);
      });
}
Result<services::ServiceFactory> nullService(WebBuild&) {
  return services::ServiceFactory([] { return std::shared_ptr<services::Service>(); });
}

TEST(WebTables, RowsWithAMakerAndAHoldingConditionAreRegisteredTheOthersNamedAsNotBuilt) {
  auto cfg = config::NewDefaultConfiguration();
  ASSERT_TRUE(cfg);
  (*cfg)->Server.ContentTypeSniffing = true;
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
  WebBuild b{Context::Background(), zqlog::DefaultLogger(), *cfg, nullptr, in, nullptr};
  namesHandler h;
  std::vector<std::string> notBuilt;
  RegisterFilterRows(h, b, filters, 1, 5, notBuilt);
  RegisterServiceRows(h, b, services, 1, 3, notBuilt);
  EXPECT_EQ(h.filters, (std::vector<std::string>{"first", "Named"}));
  EXPECT_EQ(h.services, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(notBuilt, (std::vector<std::string>{"missing", "two"}));
  RegisterFilterRows(h, b, filters, 6, 6, notBuilt);
  EXPECT_EQ(h.filters.back(), "later");
}

// The rows are numbered as the chain and the service list run them; a row
// moved or dropped while filling in a maker breaks the order.
TEST(WebTables, RowsStandInTheirNumberedOrder) {
  for (size_t i = 0; i < FilterRows().size(); ++i) EXPECT_EQ(FilterRows()[i].number, static_cast<int>(i) + 1);
  for (size_t i = 0; i < ServiceRows().size(); ++i) EXPECT_EQ(ServiceRows()[i].number, static_cast<int>(i) + 1);
  EXPECT_EQ(FilterRows().size(), 28u);
  EXPECT_EQ(ServiceRows().size(), 23u);
}

}  // namespace
}  // namespace halyard::server
