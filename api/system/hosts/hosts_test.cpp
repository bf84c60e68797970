/*
 * Tests the host list over HTTP against rows whose age and active mark are set directly in the
 * database, so no test has to wait for a host to go stale. Host prepares a row, Names reduces a
 * reply to its host names, and the second test covers callers who may not list hosts.
 */
#include "api/system/hosts/hosts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "store/hosts.h"
#include "util/nlohmann_json.h"

namespace halyard::api::system::hosts {
namespace {

using json = nlohmann::ordered_json;

class HostsTest : public router::testing::EndpointTest {
 protected:
  // A registered host last seen age ago, marked as given.
  void Host(const std::string& name, std::chrono::seconds age, bool active) {
    // Registering comes first because the update below needs an existing row; it then replaces the
    // time and the mark with those the test wants.
    ASSERT_TRUE(store::RegisterHalyardHost(*store_, name, "2026.03.0", {}, {}));
    const auto seen = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() - age);
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE halyard_hosts SET last_seen = ?, active = ? WHERE hostname = ?"),
                             store::TimePoint(seen), active, name));
  }
  // A reply other than 200 gives an empty list, so the status has to be checked as well to tell a
  // refusal from a list without hosts. It uses admin_, which the test must have set.
  std::vector<std::string> Names(const std::string& query, int& status) {
    auto r = server_->Do("GET", "/__api__/v1/system/hosts" + query, "", {"X-Test-User: " + std::to_string(admin_.Id)});
    status = r.status;
    std::vector<std::string> names;
    if (r.status != 200) return names;
    for (const auto& h : json::parse(r.body)) names.push_back(h["hostname"]);
    return names;
  }
  store::UserRecord admin_;
};

TEST_P(HostsTest, ActiveListsOnlyHostsSeenWithinAMinute) {
  admin_ = Confirmed("ada", "administrator");
  Host("fresh", std::chrono::seconds(30), true);
  // One second past the window of 60, and it only grows older during the test, whereas "fresh" has
  // 30 seconds to spare. "stopped" was seen recently enough but is not marked active, so it shows
  // that both conditions count.
  Host("stale", std::chrono::seconds(61), true);
  Host("stopped", std::chrono::seconds(5), false);
  Serve();

  const std::vector<std::string> all = {"fresh", "stale", "stopped"};
  // An empty value and one of only a space and a tab (%20%09) count as no value and list all
  // hosts, while "yes" is not taken as a boolean and gives 400.
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> names;
  } cases[] = {
      {"", 200, all},
      {"?active=false", 200, all},
      {"?active=", 200, all},
      {"?active=%20%09", 200, all},
      {"?active=true", 200, {"fresh"}},
      {"?active=1", 200, {"fresh"}},
      {"?active=yes", 400, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    int status = 0;
    EXPECT_EQ(Names(c.query, status), c.names);
    EXPECT_EQ(status, c.status);
  }

  auto listed = server_->Do("GET", "/__api__/v1/system/hosts", "", {"X-Test-User: " + std::to_string(admin_.Id)});
  json first = json::parse(listed.body)[0];
  // Exactly hostname, version and last_seen; a member added to the reply must be added here too.
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(first["version"], "2026.03.0");
  // Whole seconds with the zone.
  EXPECT_TRUE(
      std::regex_match(first["last_seen"].get<std::string>(),
                       std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})")))
      << first;
}

TEST_P(HostsTest, OnlyAdministratorsListHosts) {
  store::UserRecord pat = Confirmed("pat", "publisher");
  Serve();
  auto publisher = server_->Do("GET", "/__api__/v1/system/hosts", "", {"X-Test-User: " + std::to_string(pat.Id)});
  EXPECT_EQ(publisher.status, 403);
  EXPECT_EQ(json::parse(publisher.body)["code"], 22);
  auto anonymous = server_->Do("GET", "/__api__/v1/system/hosts");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(json::parse(anonymous.body)["code"], 24);
  // This request is wrong twice, by its caller and by its query, so the status shows which check
  // ran first: 403 for the caller, where the query would give 400.
  auto bad = server_->Do("GET", "/__api__/v1/system/hosts?active=yes", "", {"X-Test-User: " + std::to_string(pat.Id)});
  EXPECT_EQ(bad.status, 403);  // the caller is checked before the query
}

HALYARD_INSTANTIATE_BACKENDS(HostsTest);

}  // namespace
}  // namespace halyard::api::system::hosts
