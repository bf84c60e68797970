/*
 * Checks the walk over a small directory tree at two fixed moments, then the route itself over
 * HTTP. ZoneTree mixes names that belong in the list with names that must stay out, so comparing
 * the exact list proves both. TimezonesEndpointTest swaps only the timezones maker, which leaves
 * the rest of the routing as it is while the walk reads a directory the test chooses. The host's
 * zone database must be present, since files are copied from it and offsets come from loading
 * zones by name.
 */
#include "api/timezones/timezones.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "util/errors.h"
#include "util/file_info.h"
#include "util/nlohmann_json.h"
#include "util/testing/fs.h"

namespace halyard::api::timezones {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

util::TimePoint at(int64_t unixSeconds) { return util::TimePoint(std::chrono::seconds(unixSeconds)); }
// The two moments lie on either side of the spring clock change in the northern zones used here.
constexpr int64_t kJanuary = 1736942400;  // 2025-01-15T12:00:00Z
constexpr int64_t kJuly = 1752580800;     // 2025-07-15T12:00:00Z

// A small database tree: real zone files under their own names, and names
// the walk must leave out.
class ZoneTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // "EST5EDT", "NZ" and "GB-Eire" fail the rule for top-level names, and "Etc" is not among the
    // regions walked; the others must appear.
    for (const std::string zone :
         {"UTC", "GMT", "EST", "MST", "PRC", "Japan", "Cuba", "EST5EDT", "NZ", "GB-Eire", "Etc/UTC", "Asia/Kolkata",
          "America/New_York", "America/Argentina/Buenos_Aires", "America/Indiana/Indianapolis", "Europe/Paris"}) {
      // copy_file does not create directories, so "America/Argentina" has to exist before its file
      // is copied.
      fs::create_directories((root() / zone).parent_path());
      fs::copy_file(fs::path(kZoneInfoDir) / zone, root() / zone);
    }
    fs::create_directories(root() / "posix");
    // The directory's name starts with a small letter, so the walk never enters it and Japan is
    // listed once.
    fs::copy_file(fs::path(kZoneInfoDir) / "Japan", root() / "posix" / "Japan");
    // Put inside a region that is walked, because the rule on the first letter holds at every
    // level. The loop above has already created America.
    fs::copy_file(fs::path(kZoneInfoDir) / "Japan", root() / "America" / "lowercase");
    std::ofstream(root() / "Nowhere") << "not a zone file";  // the pattern fits, the name does not load
    // Dropped for its first character, before any attempt to load it.
    std::ofstream(root() / "+VERSION") << "2025b";
  }
  fs::path root() const { return fs::path(dir_.path()); }
  std::vector<std::pair<std::string, std::string>> walk(int64_t when) {
    Locations l(root().string(), [when] { return at(when); });
    auto zones = l.Find();
    EXPECT_TRUE(zones) << zones.error().Message();
    std::vector<std::pair<std::string, std::string>> out;
    if (zones) {
      for (const auto& z : *zones) out.emplace_back(z.Timezone, z.Offset);
    }
    return out;
  }
  util::testing::TempDir dir_;
};

TEST_F(ZoneTree, TheWalkKeepsRegionsAndWellKnownNamesInByteOrderWithTheMomentsOffsets) {
  using P = std::vector<std::pair<std::string, std::string>>;
  // The order is by byte, not alphabetical without case: "EST" comes before "Europe" because S
  // (83) is lower than u (117). Nowhere is absent although its name fits, since it loads as no
  // zone.
  EXPECT_EQ(walk(kJanuary), (P{{"America/Argentina/Buenos_Aires", "-03:00"},
                               {"America/Indiana/Indianapolis", "-05:00"},
                               {"America/New_York", "-05:00"},
                               {"Asia/Kolkata", "+05:30"},
                               {"Cuba", "-05:00"},
                               {"EST", "-05:00"},
                               {"Europe/Paris", "+01:00"},
                               {"GMT", "+00:00"},
                               {"Japan", "+09:00"},
                               {"MST", "-07:00"},
                               {"PRC", "+08:00"},
                               {"UTC", "+00:00"}}));
  // Indianapolis, New York, Cuba and Paris each move forward an hour. EST stays at -05:00, as a
  // fixed offset without summer time, and the remaining zones do not change either.
  EXPECT_EQ(walk(kJuly), (P{{"America/Argentina/Buenos_Aires", "-03:00"},
                            {"America/Indiana/Indianapolis", "-04:00"},
                            {"America/New_York", "-04:00"},
                            {"Asia/Kolkata", "+05:30"},
                            {"Cuba", "-04:00"},
                            {"EST", "-05:00"},
                            {"Europe/Paris", "+02:00"},
                            {"GMT", "+00:00"},
                            {"Japan", "+09:00"},
                            {"MST", "-07:00"},
                            {"PRC", "+08:00"},
                            {"UTC", "+00:00"}}));
}

TEST_F(ZoneTree, AnUnreadableDirectoryFailsTheWholeWalk) {
  // The root itself is missing here, so the very first directory read fails.
  Locations missing((root() / "absent").string(), [] { return at(kJanuary); });
  auto zones = missing.Find();
  ASSERT_FALSE(zones);
  EXPECT_TRUE(zones.error().Message().starts_with("Unable to determine time zone location names: "))
      << zones.error().Message();
  // The added prefix must wrap the cause and not replace it, or the "not exist" kind would be
  // lost.
  EXPECT_TRUE(util::IsNotExist(zones.error()));
}

class TimezonesEndpointTest : public router::testing::EndpointTest {
 protected:
  void ServeOver(const std::string& dir) {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services);
    // Works on a local copy of the endpoint list, so the replaced maker affects only the server
    // started below.
    std::vector<router::EndpointMaker> makers(router::EndpointList().begin(), router::EndpointList().end());
    for (auto& m : makers) {
      if (m.package != "api/timezones") continue;
      // Captures dir by value, so the maker does not depend on the caller's string.
      m.make = [dir](const router::RouteServices&, router::SharedObjects&) -> Result<router::AnyFactory> {
        return router::AnyFactory(
            NewGetFactory(std::make_shared<Locations>(dir, [] { return std::chrono::system_clock::now(); })));
      };
    }
    Serve(*services, makers);
  }
  util::testing::TempDir empty_;
};

TEST_P(TimezonesEndpointTest, SignedInUsersReadTheHostsZonesAndAnEmptyTreeIsNull) {
  store::UserRecord vic = Confirmed("vic", "viewer");
  Serve();
  auto r = server_->Do("GET", "/__api__/v1/timezones", "", {"X-Test-User: " + std::to_string(vic.Id)});
  ASSERT_EQ(r.status, 200);
  json zones = json::parse(r.body);
  std::map<std::string, std::string> byName;
  // This walk covers the host's real database, whose contents vary, so the test looks up single
  // names and does not compare the full list.
  for (const auto& z : zones) byName[z["timezone"]] = z["offset"];
  // A missing UTC would be inserted as an empty string by this lookup and so fail the comparison.
  EXPECT_EQ(byName["UTC"], "+00:00");
  EXPECT_TRUE(byName.contains("America/Argentina/Buenos_Aires"));
  for (const auto& [name, offset] : byName) EXPECT_FALSE(name.starts_with("Etc/")) << name;
  EXPECT_FALSE(byName.contains("EST5EDT"));
  // An entry holds the name and the offset and nothing else.
  EXPECT_EQ(json(zones[0]).size(), 2u);

  // No user header is sent, so the user check refuses the request.
  EXPECT_EQ(server_->Do("GET", "/__api__/v1/timezones").status, 401);

  ServeOver(empty_.path());
  auto none = server_->Do("GET", "/__api__/v1/timezones", "", {"X-Test-User: " + std::to_string(vic.Id)});
  EXPECT_EQ(none.status, 200);
  // A readable directory without zones is a success, written as null and not as [].
  EXPECT_EQ(none.body, "null");
  // This path does not exist, so Find fails and the reply is a 500, unlike the empty directory
  // before it.
  ServeOver(empty_ / "gone");
  EXPECT_EQ(server_->Do("GET", "/__api__/v1/timezones", "", {"X-Test-User: " + std::to_string(vic.Id)}).status, 500);
}

HALYARD_INSTANTIATE_BACKENDS(TimezonesEndpointTest);

}  // namespace
}  // namespace halyard::api::timezones
