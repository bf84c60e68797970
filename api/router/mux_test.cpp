#include "api/router/mux.h"

#include <gtest/gtest.h>

namespace halyard::api::router {
namespace {

TEST(Mux, MatchesPerMethodLiteralFirst) {
  Mux mux;
  const struct {
    std::string_view method, pattern;
  } routes[] = {
      {"GET", "/a/:id"},       {"GET", "/a/new"},          {"GET", "/a/:id/x"},
      {"GET", "/a/new/y"},     {"POST", "/a/:id"},         {"GET", "/"},
      {"HEAD", "/file/:id"},   {"GET", "/file/:id"},       {"DELETE", "/g/:key/m/:user_key"},
      // A level of more literals than are compared one by one.
      {"GET", "/v/one"},       {"GET", "/v/two"},          {"GET", "/v/three"},
      {"GET", "/v/four"},      {"GET", "/v/five"},         {"GET", "/v/:id"},
  };
  for (size_t i = 0; i < std::size(routes); ++i) {
    ASSERT_TRUE(mux.Add(routes[i].method, routes[i].pattern, i).has_value());
  }
  const struct {
    std::string_view method, path, wantPattern;
    PathParams wantParams;
  } cases[] = {
      {"GET", "/a/new", "/a/new", {}},
      {"GET", "/a/7", "/a/:id", {{"id", "7"}}},
      // The literal branch fails deeper down: the parameter still matches.
      {"GET", "/a/new/x", "/a/:id/x", {{"id", "new"}}},
      {"GET", "/a/new/y", "/a/new/y", {}},
      {"POST", "/a/new", "/a/:id", {{"id", "new"}}},
      {"GET", "/", "/", {}},
      {"HEAD", "/file/3", "/file/:id", {{"id", "3"}}},
      {"DELETE", "/g/k1/m/u2", "/g/:key/m/:user_key", {{"key", "k1"}, {"user_key", "u2"}}},
      {"GET", "/a", "", {}},
      {"GET", "/a//x", "", {}},
      // A trailing slash is one more, empty, segment.
      {"GET", "/a/7/", "", {}},
      {"GET", "//", "", {}},
      {"GET", "/a/7/x/z", "", {}},
      {"PUT", "/a/7", "", {}},
      {"HEAD", "/a/7", "", {}},
      {"GET", "/A/new", "", {}},
      {"GET", "/v/three", "/v/three", {}},
      {"GET", "/v/five", "/v/five", {}},
      {"GET", "/v/thre", "/v/:id", {{"id", "thre"}}},
      {"GET", "/v/Three", "/v/:id", {{"id", "Three"}}},
      {"GET", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    // Twice, the second time from a text of its own: a path asked again
    // is answered as the first time.
    for (int again = 0; again < 2; again++) {
      const std::string path(c.path);
      auto m = mux.Find(c.method, path);
      if (c.wantPattern.empty()) {
        EXPECT_FALSE(m.has_value());
        continue;
      }
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->pattern, c.wantPattern);
      EXPECT_EQ(m->params, c.wantParams);
    }
  }
}

// The same path asked of another router, of a router given a route since,
// or of a router moved away, is matched against that router's routes.
TEST(Mux, APathAskedAgainIsMatchedAgainstTheRoutesAsTheyAreNow) {
  Mux a;
  Mux b;
  ASSERT_TRUE(a.Add("GET", "/t/:id", 1).has_value());
  ASSERT_TRUE(b.Add("GET", "/t/x", 2).has_value());
  auto handle = [](const Mux& m) -> int {
    auto found = m.Find("GET", "/t/x");
    return found ? static_cast<int>(found->handle) : -1;
  };
  EXPECT_EQ(handle(a), 1);
  EXPECT_EQ(handle(b), 2);
  EXPECT_EQ(handle(a), 1);
  ASSERT_TRUE(a.Add("GET", "/t/x", 3).has_value());
  EXPECT_EQ(handle(a), 3);
  Mux moved(std::move(a));
  EXPECT_EQ(handle(moved), 3);
  EXPECT_EQ(handle(a), -1);  // NOLINT(bugprone-use-after-move): a moved-from router holds no routes
  EXPECT_EQ(handle(moved), 3);
  // More paths in turn than a thread keeps, a long one among them: each
  // gets its own parameter.
  const std::vector<std::string> ids = {"1", "2", "3", "4", "5", "6", std::string(600, 'l'), "7"};
  for (int round = 0; round < 2; round++) {
    for (const std::string& id : ids) {
      auto m = moved.Find("GET", "/t/" + id);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->params, (PathParams{{"id", id}}));
    }
  }
}

TEST(Mux, RefusesDuplicatesAndConflictingParameters) {
  Mux mux;
  ASSERT_TRUE(mux.Add("GET", "/a/:id", 0).has_value());
  auto dup = mux.Add("GET", "/a/:id", 1);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "route GET \"/a/:id\" registered twice");
  auto conflict = mux.Add("GET", "/a/:guid/x", 2);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().Message(), "route GET \"/a/:guid/x\": parameter :guid conflicts with :id");
  EXPECT_TRUE(mux.Add("POST", "/a/:guid", 3).has_value());
  EXPECT_FALSE(mux.Add("GET", "a", 4).has_value());
}

}  // namespace
}  // namespace halyard::api::router
