/*
 * Builds contexts through the setters and checks what the getters, value readers and setup records
 * report from them. Two helpers make the usual inputs, one carrying path values alone and one
 * carrying a request with a chosen query; other tests call the setters directly. Most tests walk a
 * table of cases and reduce an error to its API code or message, so a change in either shows up
 * here. The borrowed-request tests also depend on declaration order: the caller's header and path
 * values must outlive the lease, and the lease is declared before the context made with it.
 */
#include "api/apicontext/apicontext.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/api_error.h"

namespace halyard::api::apicontext {
namespace {

// The API error code of err, 0 for a plain error.
int codeOf(const Error& err) {
  // AsApiError gives null for an error of another kind. Reporting that as 0 lets a table expect
  // "plain error" and "API error 12" in the same int column.
  const ApiError* a = AsApiError(err);
  return a ? a->Code : 0;
}

// Holds path values and no request, so a test of path readers does not depend on any request data.
Context withPath(URLValues v) { return NewPathValueContext(Context::Background(), std::move(v)); }

// The query goes in undecoded, so escapes in a case reach the real query parser. The checksum
// header is added twice to show which value the getter picks; the correlation header is set once.
Context withQuery(std::string raw) {
  RequestParts p;
  p.RawQuery = std::move(raw);
  p.Request.Header.Set("X-Correlation-ID", "c-1");
  p.Request.Header.Add("X-Content-Checksum", "first");
  p.Request.Header.Add("X-Content-Checksum", "second");
  return NewRequestContext(Context::Background(), p);
}

// The defaults lean towards refusal: a caller that ignores the error sees a failed XSRF check, the
// viewer role and no auth cookie.
TEST(ApiContext, GettersOfMissingKeysGiveTheirDefaultsAndTheKeyName) {
  Context bg = Context::Background();
  auto xsrf = XSRFFailure(bg);
  EXPECT_TRUE(xsrf.value);
  ASSERT_TRUE(xsrf.err);
  EXPECT_EQ(xsrf.err->Message(), "Data missing from API context: xsrfFailure");
  auto role = AuthUserRole(bg);
  EXPECT_EQ(role.value, auth::authroles::AuthRoleViewer);
  EXPECT_TRUE(role.err);
  auto cookie = HasAuthCookie(bg);
  EXPECT_FALSE(cookie.value);
  EXPECT_TRUE(cookie.err);
  auto by = AuthProvidedBy(bg);
  ASSERT_FALSE(by);
  ASSERT_NE(errors::As<InvalidContextError>(by.error()), nullptr);
  EXPECT_EQ(errors::As<InvalidContextError>(by.error())->Key, "authProvidedBy");
  EXPECT_EQ(codeOf(by.error()), 0);  // a server fault, not an API error
  // An explicit false must come back as false, which shows that the true above comes from the
  // missing key and is not a constant.
  EXPECT_FALSE(XSRFFailure(NewXSRFFailureContext(bg, false)).value);
}

// One flag set leaves the other as it was, missing included; the later of
// two settings of one flag wins.
TEST(ApiContext, EachCookieFlagIsSetWithoutTheOther) {
  const Context bg = Context::Background();
  const Context has = NewHasAuthCookie(bg, true);
  EXPECT_TRUE(HasAuthCookie(has).value);
  EXPECT_FALSE(HasAuthCookie(has).err);
  // Setting the cookie flag must not make the XSRF flag look present: it still carries the
  // missing-key error.
  EXPECT_TRUE(XSRFFailure(has).err);
  const Context both = NewXSRFFailureContext(has, false);
  EXPECT_TRUE(HasAuthCookie(both).value);
  EXPECT_FALSE(XSRFFailure(both).value);
  EXPECT_FALSE(XSRFFailure(both).err);
  // Setters return a new context, so both stays as it was and can serve as the starting point for
  // each of these two checks.
  EXPECT_FALSE(HasAuthCookie(NewHasAuthCookie(both, false)).value);
  EXPECT_FALSE(XSRFFailure(NewHasAuthCookie(both, false)).value);
  // The values are the reverse of those in both, so swapped arguments would be noticed.
  const Context together = NewCookieFlagsContext(bg, false, true);
  EXPECT_FALSE(HasAuthCookie(together).value);
  EXPECT_FALSE(HasAuthCookie(together).err);
  EXPECT_TRUE(XSRFFailure(together).value);
  EXPECT_FALSE(XSRFFailure(together).err);
}

TEST(ApiContext, RequestValuesTakeFirstHeaderAndDecodeQueryLeniently) {
  // One query covers the lenient rules: a repeated name keeps its values in order, "x+y%21"
  // decodes to "x y!", the pair with the broken escape %zz is dropped, the empty piece in "&&" is
  // skipped, and a bare "c" becomes a name with one empty value.
  Context c = withQuery("a=1&a=2&b=x+y%21&bad=%zz&&c");
  EXPECT_EQ(*RequestContentChecksum(c), "first");
  EXPECT_EQ(*CorrelationID(c), "c-1");
  // The request is present but has no such header, so the getter succeeds with an empty string;
  // the context error is for a context without the value.
  EXPECT_EQ(*AuthHeader(c), "");
  URLValues want = {{"a", {"1", "2"}}, {"b", {"x y!"}}, {"c", {""}}};
  EXPECT_EQ(*QueryValues(c), want);
  EXPECT_EQ(*StringQueryVal(c, "a"), "1");
}

TEST(ApiContext, AuthUserOnlyWhenConfirmedAndRoleFromStoredText) {
  const struct {
    std::string stored;
    bool confirmed;
    bool wantUser;
    std::optional<std::string> wantRole;  // none: no role key
  } cases[] = {
      {"", true, true, "viewer"},
      {"publisher", true, true, "publisher"},
      {"administrator", false, false, "administrator"},
      {"Administrator", true, true, std::nullopt},
  };
  // Role and confirmation are judged apart. The unconfirmed administrator has a role but no
  // AuthUser, while "Administrator" with a capital has a user but no role, because the stored text
  // must match exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    store::UserRecord u;
    u.UserRole = c.stored;
    u.Confirmed = c.confirmed;
    Context ctx = NewAuthUserContext(Context::Background(), u);
    EXPECT_EQ(AuthUser(ctx).has_value(), c.wantUser);
    EXPECT_TRUE(AuthUserAllowUnconfirmed(ctx).has_value());
    auto role = AuthUserRole(ctx);
    EXPECT_EQ(!role.err, c.wantRole.has_value());
    if (c.wantRole) {
      EXPECT_EQ(role.value.String(), *c.wantRole);
    }
    // DemandsUser needs both a confirmed user and a role, so either one missing gives 24.
    DemandsUser du;
    auto st = du.Setup(ctx);
    EXPECT_EQ(st.has_value(), c.wantUser && c.wantRole.has_value());
    if (!st) {
      // The offset 49 is the 48 characters of "The requested operation requires authentication."
      // plus one space, so the hint must directly follow the general text. For the confirmed user
      // without a role the hint must be absent.
      EXPECT_EQ(codeOf(st.error()), 24);
      // Not confirmed yet is said as such, with what confirms the account.
      EXPECT_EQ(st.error().Message().find("This account is not confirmed yet: its confirmation link confirms it"),
                c.confirmed ? std::string::npos : 49u)
          << st.error().Message();
    }
    // Confirmation no longer counts here, so the unconfirmed administrator passes and only the
    // case without a role is refused.
    DemandsUserAllowUnconfirmed dua;
    EXPECT_EQ(dua.Setup(ctx).has_value(), c.wantRole.has_value());
  }
}

// The demanded user is the context's own record, shared, not copied; a
// copy of the setup record still reads it once the context is gone. Before
// Setup, and after a refusal, the record is empty.
TEST(ApiContext, DemandedUserIsTheContextsRecordAndACopyOwnsItsOwn) {
  // Declared outside the block so that it outlives the context and the local pointer to the
  // record.
  DemandsUser kept;
  EXPECT_EQ(kept.User->Username, "");
  {
    auto u = std::make_shared<store::UserRecord>();
    u->Username = "ana";
    u->Email = "ana.long.address@example.com";
    u->Confirmed = true;
    Context ctx = NewAuthUserContext(Context::Background(), std::shared_ptr<const store::UserRecord>(u));
    DemandsUser du;
    ASSERT_TRUE(du.Setup(ctx));
    // Comparing addresses rather than fields is what proves sharing: an equal copy would fail
    // here.
    EXPECT_EQ(&*du.User, u.get());
    // Goes through CallerRecord's conversion to a const record reference, so no copy is made for
    // code that expects a plain UserRecord.
    const store::UserRecord& read = du.User;
    EXPECT_EQ(read.Email, "ana.long.address@example.com");
    kept = du;
    EXPECT_EQ(&*kept.User, u.get());
    DemandsUser refused;
    ASSERT_FALSE(refused.Setup(Context::Background()));
    EXPECT_EQ(refused.User->Username, "");
  }
  // The context, u and du are gone by now; the shared pointer copied into kept is what still holds
  // the record.
  EXPECT_EQ(kept.User->Username, "ana");
  EXPECT_EQ(kept.User->Email, "ana.long.address@example.com");
  const DemandsUser again = kept;
  EXPECT_EQ(again.User->Email, "ana.long.address@example.com");
  // Replacing kept gives up only its own share. The copy in again holds another, so it still reads
  // "ana" while kept is back to the empty record.
  kept = DemandsUser{};
  EXPECT_EQ(kept.User->Username, "");
  EXPECT_EQ(again.User->Username, "ana");
}

TEST(ApiContext, ServiceTokensHaveScopesAndNoUser) {
  Context ctx = NewServiceTokenContext(Context::Background(), {7, "t", {"nameservice:read"}});
  EXPECT_TRUE(IsServiceToken(ctx));
  EXPECT_TRUE(HasScope(ctx, "nameservice:read"));
  // Scopes compare whole and by case: neither a different case nor the prefix "nameservice"
  // matches "nameservice:read".
  EXPECT_FALSE(HasScope(ctx, "nameservice:READ"));
  EXPECT_FALSE(HasScope(ctx, "nameservice"));
  EXPECT_FALSE(HasScope(Context::Background(), "nameservice:read"));
  // A service token is refused with 22, a caller with no identity with 24, so the two refusals
  // stay distinguishable.
  DemandsUser du;
  auto st = du.Setup(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), 22);
  // ContainsUser has no status to return; for a token it reports an empty User and the viewer role
  // instead of failing.
  ContainsUser cu;
  cu.Setup(ctx);
  EXPECT_FALSE(cu.User);
  EXPECT_EQ(cu.Role, auth::authroles::AuthRoleViewer);
  DemandsUser anon;
  auto st2 = anon.Setup(Context::Background());
  ASSERT_FALSE(st2);
  EXPECT_EQ(codeOf(st2.error()), 24);
  EXPECT_EQ(st2.error().Message(), "The requested operation requires authentication.");
}

TEST(ApiContext, PathReaders) {
  const char* guid = "6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab";
  const struct {
    URLValues path;
    int wantIdCode;  // -1: ok
    std::string wantIdMessage;
    int wantGuidCode;
    std::string wantGuidMessage;
  } cases[] = {
      {{{"id", {"42"}}, {"guid", {guid}}}, -1, "", -1, ""},
      {{{"id", {"-9223372036854775808"}}, {"guid", {"{6F7B8C0E-5A3D-4C1E-9F2A-0123456789AB}"}}}, -1, "", -1, ""},
      {{}, 12, "A required parameter is missing.", 12, "A required parameter is missing."},
      {{{"id", {""}}, {"guid", {""}}}, 12, "A required parameter is missing.", 12, "A required parameter is missing."},
      {{{"id", {"9223372036854775808"}}, {"guid", {"00000000-0000-0000-0000-000000000000"}}},
       3, "invalid numeric path value: 9223372036854775808", 3,
       "invalid GUID: 00000000-0000-0000-0000-000000000000"},
      {{{"id", {"1e3"}}, {"guid", {"xyz"}}}, 3, "invalid numeric path value: 1e3", 3, "invalid GUID: xyz"},
      {{{"id", {" 1"}}, {"guid", {guid}}}, 3, "invalid numeric path value:  1", -1, ""},
  };
  // The table sits on the edges of both parsers. The lowest int64 passes, while
  // 9223372036854775808 is one above the highest and fails. A GUID may be upper case and in
  // braces, but the nil GUID is refused. Blanks are not trimmed, so " 1" fails and its message
  // shows two spaces after the colon.
  for (const auto& c : cases) {
    Context ctx = withPath(c.path);
    auto id = TargetId(ctx);
    SCOPED_TRACE(c.wantIdMessage);
    if (c.wantIdCode < 0) {
      EXPECT_TRUE(id.has_value());
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(codeOf(id.error()), c.wantIdCode);
      EXPECT_EQ(id.error().Message(), c.wantIdMessage);
    }
    auto g = TargetGUID(ctx);
    if (c.wantGuidCode < 0) {
      EXPECT_TRUE(g.has_value());
    } else {
      ASSERT_FALSE(g.has_value());
      EXPECT_EQ(codeOf(g.error()), c.wantGuidCode);
      EXPECT_EQ(g.error().Message(), c.wantGuidMessage);
    }
  }
  // A leading plus sign is accepted as part of a number.
  EXPECT_EQ(*TargetId(withPath({{"id", {"+7"}}})), 7);
  // With no path values in the context at all, the getter returns the context error naming the
  // key. DemandsKey turns that same failure into 12, so an endpoint embedding it answers with an
  // API error.
  auto missingMap = TargetKey(Context::Background());
  ASSERT_FALSE(missingMap);
  EXPECT_EQ(missingMap.error().Message(), "Data missing from API context: pathVals");
  DemandsKey k;
  auto st = k.Setup(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), 12);
}

// The key and the correlation id an endpoint's set-up records are what the
// getters read, from a borrowed request's values and from a path map alike:
// the first of a name given twice, none for an empty or missing one.
TEST(ApiContext, KeyAndCorrelationSetupRecordWhatTheGettersRead) {
  using Path = std::vector<std::pair<std::string, std::string>>;
  const struct {
    Path path;
    std::string correlation;  // "" sends none
  } cases[] = {
      {{{"key", "t-1"}, {"key", "later"}}, "c-1"},
      {{{"guid", "g"}, {"key", "k-2"}}, ""},
      {{{"key", ""}, {"key", "later"}}, "c-3"},
      {{{"keys", "x"}}, "c-4"},
      {{}, "c-5"},
  };
  for (const auto& c : cases) {
    // front() on an empty path would be undefined behaviour, hence the check first.
    SCOPED_TRACE(c.correlation + (c.path.empty() ? "" : c.path.front().second));
    util::Header header;
    // The name is spelled "Id" here and "ID" in other tests; both must reach the same header
    // value. An empty correlation leaves the header out altogether.
    if (!c.correlation.empty()) header.Set("X-Correlation-Id", c.correlation);
    URLValues map;
    // Appending in path order keeps the first value of a repeated name first, so the map and the
    // borrowed pairs must give the same key.
    for (const auto& [n, v] : c.path) map[n].push_back(v);
    // Locals end in reverse order: the borrowed context goes first, then the lease, and the header
    // and map only after that. The lease therefore ends while the request memory it may still need
    // to copy is intact.
    RequestLease lease;
    RequestView view;
    view.Method = "GET";
    view.RequestURI = "/__api__/v1/tasks/x";
    view.Header = &header;
    // A span over the case's own vector, which lives as long as the table and so longer than the
    // lease.
    view.PathValues = c.path;
    const Context borrowed = NewBorrowedRequestContext(Context::Background(), view, lease);
    // The second context lays a path map over the borrowed request, so its key comes from the map
    // while the correlation identifier still comes from the borrowed header.
    for (const Context& ctx : {borrowed, NewPathValueContext(borrowed, map)}) {
      auto want = TargetKey(ctx);
      DemandsKey k;
      // A marker value: a failed Setup must leave Key as it was, and a successful one must
      // overwrite it.
      k.Key = "before";
      auto st = k.Setup(ctx);
      ASSERT_EQ(st.has_value(), want.has_value());
      EXPECT_EQ(k.Key, want ? *want : "before");
      if (!st) {
        EXPECT_EQ(codeOf(st.error()), 12);
      }
      DemandsCorrelationID id;
      ASSERT_TRUE(id.Setup(ctx));
      EXPECT_EQ(id.CorrelationID, *CorrelationID(ctx));
      // A request without the header still passes Setup, with an empty identifier.
      EXPECT_EQ(id.CorrelationID, c.correlation);
    }
  }
  // Unlike DemandsKey, a failed Setup here clears the old identifier, so a stale one cannot be
  // read afterwards.
  DemandsCorrelationID none;
  none.CorrelationID = "stale";
  auto st = none.Setup(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), CorrelationID(Context::Background()).error().Message());
  EXPECT_EQ(none.CorrelationID, "");
}

TEST(ApiContext, GuidSetupRecords) {
  const char* guid = "6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab";
  const struct {
    URLValues path;
    std::string wantKey, wantUser, wantEnv;  // "" passes, else the message
  } cases[] = {
      {{{"key", {guid}}, {"user_key", {guid}}, {"env_permission_guid", {guid}}}, "", "", ""},
      {{}, "A required parameter is missing.", "A required parameter is missing.", "A required parameter is missing."},
      {{{"key", {"x"}}, {"user_key", {"x"}}, {"env_permission_guid", {"x"}}}, "invalid GUID: x", "invalid user GUID: x",
       "invalid GUID: x"},
  };
  for (const auto& c : cases) {
    Context ctx = withPath(c.path);
    // Success becomes the empty string, so one comparison covers both passing and failing cases.
    auto msg = [](const Status& s) { return s ? std::string() : s.error().Message(); };
    DemandsGuid g;
    DemandsUserGuid u;
    DemandsEnvironmentPermissionGuid e;
    EXPECT_EQ(msg(g.Setup(ctx)), c.wantKey);
    EXPECT_EQ(msg(u.Setup(ctx)), c.wantUser);
    EXPECT_EQ(msg(e.Setup(ctx)), c.wantEnv);
  }
}

TEST(ApiContext, IdOrGuidAndIdOrKey) {
  const char* guid = "6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab";
  const struct {
    std::string allowed, id;
    std::string want;  // "id N", "guid", or the error code
  } guidCases[] = {
      {"ID_AND_GUID", "42", "id 42"},      {"ID_AND_GUID", guid, "guid"},
      {"ID_ONLY", guid, "25"},             {"GUID_ONLY", "42", "25"},
      {"GUID_ONLY", "nope", "3"},          {"ID_ONLY", "nope", "3"},
      {"id_and_guid", "42", "25"},         {"ID_AND_GUID", "", "12"},
      {"ID_AND_GUID", "99999999999999999999", "3"},
  };
  // The form is recognised first and then checked against AllowedIdType: "nope" is neither number
  // nor GUID and gives 3 whatever is allowed, while a recognised form that is not admitted gives
  // 25. The allowed text is case-sensitive, so "id_and_guid" admits nothing. Twenty nines overflow
  // int64 and count as unrecognised.
  for (const auto& c : guidCases) {
    DemandsTargetIdOrGUID d;
    d.AllowedIdType = c.allowed;
    Status s = d.Setup(withPath({{"id", {c.id}}}));
    // Id keeps its initial 0 when a GUID was read, which is enough to tell them apart because the
    // numeric cases use 42.
    std::string got = !s ? std::to_string(codeOf(s.error())) : d.Id != 0 ? "id " + std::to_string(d.Id) : "guid";
    EXPECT_EQ(got, c.want) << c.allowed << " " << c.id;
  }
  const struct {
    std::string allowed, id, want;
  } keyCases[] = {
      {"ID_AND_KEY", "7", "id 7"},         {"ID_AND_KEY", "abcdefgh", "key abcdefgh"},
      {"ID_AND_KEY", "abcdefg", "25"},     {"ID_AND_KEY", "abcdefghi", "25"},
      {"ID_ONLY", "abcdefgh", "25"},       {"KEY_ONLY", "7", "25"},
      {"KEY_ONLY", "", "12"},              {"ID_AND_KEY", "99999999999999999999", "25"},
  };
  // Only eight bytes make a key, so "abcdefg" with seven and "abcdefghi" with nine are refused.
  // The overflowing number is neither an id nor eight bytes long; here that gives 25, where the
  // GUID variant gives 3.
  for (const auto& c : keyCases) {
    DemandsTargetIdOrKey d;
    d.AllowedIdType = c.allowed;
    Status s = d.Setup(withPath({{"id", {c.id}}}));
    std::string got = !s ? std::to_string(codeOf(s.error())) : !d.Key.empty() ? "key " + d.Key : "id " + std::to_string(d.Id);
    EXPECT_EQ(got, c.want) << c.allowed << " " << c.id;
  }
}

TEST(ApiContext, NullTimeQueryValues) {
  const struct {
    std::string query;
    std::string want;  // "null", the Unix seconds, or the error code
  } cases[] = {
      {"", "null"},
      {"t=", "null"},
      {"t=+%09", "null"},
      {"t=%202024-05-01T12:30:00Z%20", "1714566600"},
      {"t=2024-05-01T12:30:00.5%2B02:00", "1714559400"},
      {"t=2024-05-01", "136"},
  };
  // "+%09" decodes to a space and a tab, which counts as blank. An offset's plus sign must be sent
  // as %2B, or it would decode to a space. 12:30:00.5 at +02:00 is 10:30:00.5 UTC, two hours
  // before the 12:30 UTC case less half a second: 1714566600 - 7200 = 1714559400. A date without a
  // time is 136.
  for (const auto& c : cases) {
    auto got = NullTimeQueryVal(withQuery(c.query), "t");
    std::string text;
    if (!got) {
      text = std::to_string(codeOf(got.error()));
    } else if (!*got) {
      text = "null";
    } else {
      // The cast to whole seconds drops the half second of the fractional case.
      text = std::to_string(std::chrono::duration_cast<std::chrono::seconds>((*got)->time_since_epoch()).count());
    }
    EXPECT_EQ(text, c.want) << c.query;
  }
}

TEST(ApiContext, BooleanQueryReaders) {
  const struct {
    std::string query;
    std::optional<bool> wantBool;  // BooleanQueryVal, none: fails
    int wantBoolCode;              // 12, or 0 for the parse error
    std::optional<bool> wantNull;
    bool wantNullFails;
  } cases[] = {
      {"v=True", true, 0, true, false},
      {"v=F", false, 0, false, false},
      {"v=yes", std::nullopt, 0, std::nullopt, true},
      {"v=", std::nullopt, 12, std::nullopt, false},
      {"v=+%09", std::nullopt, 0, std::nullopt, false},
      {"w=1", std::nullopt, 12, std::nullopt, false},
  };
  // The readers differ on blanks. An empty value is 12 for the required reader and null for the
  // optional one. A space and a tab are a value to the required reader, so they fail as a plain
  // parse error, yet the optional one still reports null. "yes" is no boolean to either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Context ctx = withQuery(c.query);
    auto b = BooleanQueryVal(ctx, "v");
    if (c.wantBool) {
      ASSERT_TRUE(b.has_value());
      EXPECT_EQ(*b, *c.wantBool);
    } else {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(codeOf(b.error()), c.wantBoolCode);
    }
    auto n = NullBooleanQueryVal(ctx, "v");
    EXPECT_EQ(!n.has_value(), c.wantNullFails);
    // The value is compared only on success; for "yes" the wantNull column plays no part.
    if (n) {
      EXPECT_EQ(*n, c.wantNull);
    }
  }
}

}  // namespace
}  // namespace halyard::api::apicontext

namespace halyard::api::apicontext {
namespace {

TEST(ApiContext, ServerAddressOnlyWhenTheRequestYieldsOne) {
  RequestParts p;
  p.Request.RequestURI = "/__api__/v1/users?x=1";
  p.Request.Host = "example.org:3939";
  Context c = NewRequestContext(Context::Background(), p);
  DemandsServerAddress d;
  ASSERT_TRUE(d.Setup(c));
  // TLS is false, so the scheme is http. The host keeps its port, and neither the API path nor the
  // query becomes part of the address.
  EXPECT_EQ(d.ServerAddress.String(), "http://example.org:3939/");

  // An unparsable proxy header leaves the key out.
  p.Request.Header.Set("X-HLX-Request", "http://[::1");
  // Reusing p is fine because NewRequestContext takes its parts by value; the context made earlier
  // does not see the new header.
  Context bad = NewRequestContext(Context::Background(), p);
  auto missing = ServerAddress(bad);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "No ServerAddress in context");
  DemandsServerAddress none;
  // The getter's plain error becomes API error 103 once it passes through the setup record.
  auto s = none.Setup(bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(codeOf(s.error()), 103);
}

TEST(ApiContext, EnforcerIsHandedOn) {
  // Having no enforcer is a normal state, reported as null without an error.
  EXPECT_EQ(Enforcer(Context::Background()), nullptr);
  auto e = std::make_shared<PolicyEnforcer>();
  // Compares pointers, so the same object must come back.
  EXPECT_EQ(Enforcer(NewEnforcerContext(Context::Background(), e)), e);
}

}  // namespace
}  // namespace halyard::api::apicontext

namespace halyard::api::apicontext {
namespace {

TEST(ApiContext, BorrowedRequestKeptPastItsLeaseKeepsItsValues) {
  util::Header header;
  header.Set("X-Correlation-ID", "c-9");
  header.Set("Accept", "text/csv");
  std::string target = "/__api__/v1/tasks/t-1?first=2&wait=0";
  std::vector<std::pair<std::string, std::string>> path = {{"key", "t-1"}, {"key", "later"}};
  Context kept;
  {
    // The lease is declared before c, so c is destroyed first; kept still holds the context when
    // the lease ends, which is the case where the request's values must be copied into it.
    RequestLease lease;
    RequestView v;
    v.Method = "GET";
    v.RequestURI = target;
    v.Host = "example.org";
    v.Header = &header;
    v.RawQuery = "first=2&wait=0";
    v.PathValues = path;
    Context c = NewBorrowedRequestContext(Context::Background(), v, lease);
    EXPECT_EQ(*StringPathVal(c, "key"), "t-1");
    kept = c;
    // Another thread than the lease's reads the caller's request too.
    std::string id, key;
    // The join comes before the block ends, so the lease cannot end while this thread reads, and
    // id and key are complete when they are checked.
    std::thread([&] {
      id = *CorrelationID(c);
      key = *StringPathVal(c, "key");
    }).join();
    EXPECT_EQ(id, "c-9");
    EXPECT_EQ(key, "t-1");
  }
  // The caller's request changes once the lease is over.
  header.Set("X-Correlation-ID", "reused");
  // Overwrites the text at its existing length, so a view still pointing into the string would now
  // read x characters instead of the old path. The header and path value are changed for the same
  // reason.
  target.assign(target.size(), 'x');
  path[0].second = "reused";
  EXPECT_EQ(*CorrelationID(kept), "c-9");
  EXPECT_EQ(*StringPathVal(kept, "key"), "t-1");
  // The query is first read here, after the lease has ended, so decoding must work from the kept
  // copy too.
  EXPECT_EQ(*NumericQueryVal(kept, "first"), 2);
  auto raw = RawRequest(kept);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->RequestURI, "/__api__/v1/tasks/t-1?first=2&wait=0");
  EXPECT_EQ(raw->Header.Get("Accept"), "text/csv");
  // The address is also first asked for after the lease and must still come from the kept host.
  EXPECT_EQ(ServerAddress(kept)->String(), "http://example.org/");
  // Path values of their own key still win, and a request made without
  // them reports them missing.
  EXPECT_EQ(*StringPathVal(NewPathValueContext(kept, {{"key", {"own"}}}), "key"), "own");
  // NewRequestContext adds no path values, so the error names the missing pathVals key instead of
  // reporting an empty parameter as 12.
  auto missing = StringPathVal(NewRequestContext(Context::Background(), RequestParts{}), "key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Data missing from API context: pathVals");
}

}  // namespace
}  // namespace halyard::api::apicontext
