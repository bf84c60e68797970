/*
 * Pins down the contents of the table that RouteTable() returns, in totals and in chosen rows,
 * without starting a service. The counts of routes, kinds, switches and scopes are written out as
 * exact numbers, so adding, moving or dropping a route means changing them here too. Two tests
 * also load the rows into one Mux per group, which shows that the patterns register without
 * clashes and that lookups resolve to the expected endpoint. findRow picks out single rows by
 * group, method and path, since a path alone does not identify a row.
 */
#include <map>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "api/router/mux.h"
#include "api/router/route_table.h"

namespace halyard::api::router {
namespace {

// Scans for an exact match on the path template, so callers pass "/content/:guid/share" and not a
// concrete path. A miss gives null, and the pointer refers to the table's own row, not to a copy.
const RouteRow* findRow(RouteGroup g, std::string_view method, std::string_view path) {
  for (const RouteRow& r : RouteTable()) {
    if (r.group == g && r.method == method && r.path == path) return &r;
  }
  return nullptr;
}

TEST(RouteTable, CountsPerGroupAndKind) {
  std::map<std::pair<RouteGroup, RouteKind>, int> got;
  std::map<RouteGroup, int> perGroup;
  for (const RouteRow& r : RouteTable()) {
    // Only pairs that occur get an entry, so comparing the whole maps below also fails on a
    // combination that want does not list.
    got[{r.group, r.kind}]++;
    perGroup[r.group]++;
  }
  // The parts add up: 70 + 154 + 4 = 228, and within the legacy group 60 + 9 + 1 = 70.
  EXPECT_EQ(RouteTable().size(), 228u);
  EXPECT_EQ(perGroup[RouteGroup::kLegacy], 70);
  EXPECT_EQ(perGroup[RouteGroup::kVersioned], 154);
  EXPECT_EQ(perGroup[RouteGroup::kExperimental], 4);
  const std::map<std::pair<RouteGroup, RouteKind>, int> want = {
      {{RouteGroup::kLegacy, RouteKind::kPlain}, 60},
      {{RouteGroup::kLegacy, RouteKind::kLayered}, 9},
      {{RouteGroup::kLegacy, RouteKind::kForgeableAuthCached}, 1},
      {{RouteGroup::kVersioned, RouteKind::kPlain}, 20},
      {{RouteGroup::kVersioned, RouteKind::kLayered}, 125},
      {{RouteGroup::kVersioned, RouteKind::kForgeable}, 3},
      {{RouteGroup::kVersioned, RouteKind::kForgeableLayered}, 1},
      {{RouteGroup::kVersioned, RouteKind::kForgeableRaw}, 5},
      {{RouteGroup::kExperimental, RouteKind::kPlain}, 2},
      {{RouteGroup::kExperimental, RouteKind::kLayered}, 2},
  };
  EXPECT_EQ(got, want);
}

TEST(RouteTable, EveryGroupRegistersEachMethodAndPathOnce) {
  // One Mux per group, as table paths carry no group prefix and two groups may hold the same
  // method and path.
  std::map<RouteGroup, Mux> muxes;
  const std::set<std::string> params = {"guid", "id", "key", "mode", "user_key",
                                        "env_permission_guid"};
  size_t i = 0;
  for (const RouteRow& r : RouteTable()) {
    SCOPED_TRACE(std::string(r.method) + " " + std::string(r.path));
    EXPECT_TRUE(muxes[r.group].Add(r.method, r.path, i++).has_value());
    // A parameter name runs from after the colon to the next slash or the end. In
    // "/content/:guid/bundles/:id/download" the first colon is at 9 and the slash at 14, so
    // substr(10, 4) gives "guid".
    for (size_t p = r.path.find(':'); p != std::string_view::npos; p = r.path.find(':', p + 1)) {
      size_t end = r.path.find('/', p);
      EXPECT_TRUE(params.contains(std::string(r.path.substr(p + 1, end == std::string_view::npos ? end : end - p - 1))));
    }
    EXPECT_FALSE(r.package.empty());
    EXPECT_FALSE(r.endpoint.empty());
    // UrlRewrite strips trailing slashes from a request path before the lookup, so table paths are
    // kept without one.
    EXPECT_TRUE(r.path.front() == '/' && r.path.back() != '/');
  }
}

TEST(RouteTable, LiteralSegmentsBeatParameters) {
  std::map<RouteGroup, Mux> muxes;
  std::vector<const RouteRow*> rows;
  for (const RouteRow& r : RouteTable()) {
    // rows.size() is the index the row gets on the next line, which lets a match's handle lead
    // back to its row.
    ASSERT_TRUE(muxes[r.group].Add(r.method, r.path, rows.size()).has_value());
    rows.push_back(&r);
  }
  const struct {
    RouteGroup group;
    std::string_view method, path, wantPattern, wantEndpoint;
  } cases[] = {
      {RouteGroup::kVersioned, "POST", "/oauth/integrations/credentials",
       "/oauth/integrations/credentials", "credentialsEndpoint"},
      {RouteGroup::kVersioned, "POST", "/oauth/integrations/0b1c/verify",
       "/oauth/integrations/:guid/verify", "verifyServiceAccountIntegrationEndpoint"},
      {RouteGroup::kLegacy, "GET", "/content/failed", "/content/failed", "listEndpoint"},
      {RouteGroup::kLegacy, "GET", "/content/0b1c/controls", "/content/:guid/controls",
       "getControlsEndpoint"},
      {RouteGroup::kLegacy, "GET", "/content/0b1c/permissions-request",
       "/content/:guid/permissions-request", "getPermissionRequestEndpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    auto m = muxes[c.group].Find(c.method, c.path);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->pattern, c.wantPattern);
    EXPECT_EQ(rows[m->handle]->endpoint, c.wantEndpoint);
  }
  EXPECT_EQ(findRow(RouteGroup::kLegacy, "GET", "/content/failed")->package, "api/apps/v1");
}

TEST(RouteTable, StartUpSwitches) {
  std::map<std::pair<RouteGroup, std::string_view>, int> got;
  for (const RouteRow& r : RouteTable()) {
    if (!r.presentWhen.empty()) got[{r.group, r.presentWhen}]++;
  }
  const std::map<std::pair<RouteGroup, std::string_view>, int> want = {
      {{RouteGroup::kLegacy, "Git.Available"}, 5},
      {{RouteGroup::kVersioned, "Applications.PackageAuditingEnabled"}, 2},
      {{RouteGroup::kVersioned, "EarlyAccess.ShareLink"}, 3},
      {{RouteGroup::kVersioned, "Server.DiagnosticsDownloadEnabled"}, 1},
      {{RouteGroup::kVersioned, "EarlyAccess.RBAC"}, 1},
      {{RouteGroup::kVersioned, "Bootstrap.Enabled"}, 1},
      {{RouteGroup::kExperimental, "Bootstrap.Enabled"}, 1},
      {{RouteGroup::kVersioned, "EarlyAccess.ExecutionEnvironmentsAccessControl"}, 4},
      {{RouteGroup::kVersioned, "Applications.OAuthIntegrationsEnabled"}, 15},
  };
  EXPECT_EQ(got, want);
  for (const RouteRow& r : RouteTable()) {
    // The check runs both ways: an OAuth path without the switch fails, and so does the switch on
    // another path. A new route of this feature outside /oauth has to be named here.
    bool oauth = r.group == RouteGroup::kVersioned &&
                 (r.path.starts_with("/oauth") ||
                  r.path == "/content/:guid/oauth/integrations/associations");
    EXPECT_EQ(oauth, r.presentWhen == "Applications.OAuthIntegrationsEnabled") << r.path;
  }
  EXPECT_EQ(findRow(RouteGroup::kVersioned, "GET", "/content/:guid/share")->presentWhen,
            "EarlyAccess.ShareLink");
}

TEST(RouteTable, WrappersOutermostFirst) {
  const struct {
    RouteGroup group;
    std::string_view method, path;
    RouteWrapper outer, inner;
  } cases[] = {
      {RouteGroup::kLegacy, "POST", "/keys", {WrapperKind::kWebSudo, ""},
       {WrapperKind::kDeprecated, "/__api__/v1/users/{guid}/keys"}},
      {RouteGroup::kLegacy, "POST", "/tokens/:key/activate", {WrapperKind::kWebSudo, ""},
       {WrapperKind::kRestrictedKeyAndToken, ""}},
      {RouteGroup::kLegacy, "POST", "/me/password", {WrapperKind::kRestrictedPasswordOnly, ""}, {}},
      {RouteGroup::kVersioned, "GET", "/nameservice/users", {WrapperKind::kScope, "nameservice:read"}, {}},
      {RouteGroup::kVersioned, "GET", "/examples", {WrapperKind::kDeprecated, ""}, {}},
      {RouteGroup::kVersioned, "HEAD", "/content/:guid/bundles/:id/download",
       {WrapperKind::kLayeredAdapter, ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    const RouteRow* r = findRow(c.group, c.method, c.path);
    ASSERT_NE(r, nullptr);
    // Slot 0 is the outer wrapper. For POST /keys the web-sudo check stands around the deprecation
    // mark; build applies slot 1 and then slot 0 to get that nesting.
    EXPECT_EQ(r->wrappers[0].kind, c.outer.kind);
    EXPECT_EQ(r->wrappers[0].arg, c.outer.arg);
    // Cases with {} for inner expect the second slot to equal a default RouteWrapper.
    EXPECT_EQ(r->wrappers[1].kind, c.inner.kind);
    EXPECT_EQ(r->wrappers[1].arg, c.inner.arg);
  }
  // Scoped and web-sudo endpoints are layered or plain; the adapter only
  // stands on Invoker kinds.
  int scoped = 0, heads = 0;
  for (const RouteRow& r : RouteTable()) {
    for (const RouteWrapper& w : r.wrappers) {
      if (w.kind == WrapperKind::kScope) scoped++;
      if (w.kind == WrapperKind::kLayeredAdapter) {
        EXPECT_TRUE(r.kind == RouteKind::kPlain || r.kind == RouteKind::kForgeable) << r.path;
      }
    }
    if (r.method == "HEAD") heads++;
  }
  EXPECT_EQ(scoped, 5);
  EXPECT_EQ(heads, 1);
}

}  // namespace
}  // namespace halyard::api::router
