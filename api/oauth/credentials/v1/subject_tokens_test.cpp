/*
 * Checks claim reading by itself, then the whole verification against a store. One table feeds
 * claim texts to parseClaims, a second sends complete tokens through a new helper and
 * VerifySessionToken, and both compare the exact error message, so a row also proves which check
 * refused it. The last test looks at the claims a helper keeps after a refusal. The tests on
 * SessionTokenTest are parameterized and run for the backends instantiated at the end.
 */
#include "api/oauth/credentials/v1/subject_tokens.h"

#include <gtest/gtest.h>

#include <functional>

#include "api/oauth/credentials/v1/credentials_test_fixture.h"
#include "auth/jwt/tokens.h"
#include "store/store.h"

namespace halyard::api::oauth::credentials::v1 {
namespace {

using nlohmann::json;
using testing::UnixNow;

TEST(ParseClaimsTest, ReadsExactIntegersAndNamesTheFirstBadClaim) {
  const std::string sub = "2f1a1f0e-58c4-4d4b-9b4e-8c7f0e6b1a2c";
  // Builds a valid claim set with some changes: a null removes the claim and any other value
  // replaces it, so {"job", nullptr} gives claims without a job.
  auto claims = [&](const json& changes) {
    json c = {{"app", 7}, {"job", "j"}, {"iss", "https://x/"}, {"sub", sub}, {"iat", 1}, {"exp", 2}};
    for (const auto& [k, v] : changes.items()) {
      if (v.is_null()) {
        c.erase(k);
      } else {
        c[k] = v;
      }
    }
    return c.dump();
  };
  // Some "app" rows are raw text because the spelling of the number is what they test: a C++ 1e3
  // put through the builder would be written out as 1000.0. Their sub "s" is no GUID, which does
  // not matter, as app is read first.
  struct Case {
    const char* name;
    std::string claims;
    std::string wantError;  // empty: parses
  } cases[] = {
      {"largest app", claims({{"app", INT64_MAX}}), ""},
      {"negative app", claims({{"app", -3}}), ""},
      {"app past int64", R"({"app":9223372036854775808,"job":"j","iss":"i","sub":"s","iat":1,"exp":2})",
       "cannot parse app claim"},
      {"app with fraction", R"({"app":1.0,"job":"j","iss":"i","sub":"s","iat":1,"exp":2})", "cannot parse app claim"},
      {"app with exponent", R"({"app":1e3,"job":"j","iss":"i","sub":"s","iat":1,"exp":2})", "cannot parse app claim"},
      {"app as text", claims({{"app", "7"}}), "cannot parse app claim"},
      {"job missing", claims({{"job", nullptr}}), "cannot parse job claim"},
      {"iss as number", claims({{"iss", 3}}), "cannot parse iss claim"},
      {"sub missing", claims({{"sub", nullptr}}), "cannot parse sub claim"},
      {"iat fraction", claims({{"iat", 1.5}}), "cannot parse iat claim"},
      {"exp missing", claims({{"exp", nullptr}}), "cannot parse exp claim"},
      {"sub not a GUID", claims({{"sub", "content"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedClaims out;
    // A marker that no row uses as its app, so finding it again after a failure shows that
    // parseClaims wrote nothing.
    out.App = 99;
    Status st = parseClaims(c.claims, out);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    // The message alone could come from a plain error; this also checks that the typed detail can
    // be found.
    ASSERT_NE(errors::As<claimParseError>(st.error()), nullptr);
    EXPECT_EQ(st.error().Message(), c.wantError);
    EXPECT_EQ(out.App, 99) << "a failed parse leaves out as it was";
  }

  ParsedClaims out;
  ASSERT_TRUE(parseClaims(claims({{"app", INT64_MAX}, {"iat", 10}, {"exp", 20}}), out));
  EXPECT_EQ(out.App, INT64_MAX);
  EXPECT_EQ(out.Job.String(), "j");
  EXPECT_EQ(out.Iss, "https://x/");
  EXPECT_EQ(out.Sub.String(), sub);
  EXPECT_EQ(out.Iat, 10);
  EXPECT_EQ(out.Exp, 20);
  // Reuses out, whose Sub holds a real GUID from the parse above, so the nil GUID below must have
  // been written by this call.
  ASSERT_TRUE(parseClaims(claims({{"sub", "content"}}), out));
  EXPECT_EQ(out.Sub, store::NilGUID);
}

class SessionTokenTest : public testing::CredentialsTest {};

TEST_P(SessionTokenTest, AcceptsTheServersOwnTokensAndRefusesHostileOnes) {
  // The two extra jobs stop at different steps of Keyfunc: the finished one at the status check,
  // the active one only at the secret lookup, since it has none.
  const store::JobRecord ended = MakeJob(app_.Id, "job-ended", store::JobStatus::JobStatusFinished);
  const store::JobRecord unsealed = MakeJob(app_.Id, "job-unsealed", store::JobStatus::JobStatusActive);
  const std::string kid = key_->GuidString();
  const std::string ownerSub = owner_.Guid.String();
  const std::string appSub = app_.Guid.String();
  // Adds the content audience unless a change sets another, so that the row with nbf ahead is
  // refused for its time alone.
  auto content = [&](const json& changes) {
    json c = json::parse(Claims(appSub, changes));
    if (!c.contains("aud")) c["aud"] = "halyard-content";
    return c.dump();
  };
  const auto user = SubjectTokenType::UserSessionToken;
  const auto contentType = SubjectTokenType::ContentSessionToken;
  // Marks errors raised inside Keyfunc. Rows that expect "token has invalid claims" instead got
  // their key and were refused by the checks that follow.
  const std::string keyfunc = "token is unverifiable: error while executing keyfunc: ";
  // Signed with the fixture's own key and kid for the running job, so Keyfunc accepts it and the
  // audience is the one thing left to refuse it.
  const std::string workload =
      auth::jwt::NewWorkloadIdentityToken(testing::kServerAddress, "https://outside.test", appSub, kid, app_.Id,
                                          job_.Key.String(), std::chrono::seconds(3600), key_->PrivateKey())
          ->Token;

  // Each refused row breaks one rule and keeps the rest valid. The expired row is only 5 seconds
  // past its exp, so a clock leeway of that size or more would make it fail. Adding 0.5 to the app
  // id keeps the claim a fraction whatever the id is.
  struct Case {
    const char* name;
    std::string token;
    SubjectTokenType type;
    std::string wantError;  // empty: accepted
  } cases[] = {
      {"user session", UserSessionToken(owner_), user, ""},
      {"content session", ContentSessionToken(), contentType, ""},
      {"HS256 as a content session", UserSessionToken(owner_), contentType, keyfunc + "unexpected token signing method"},
      {"RS256 as a user session", ContentSessionToken(), user, keyfunc + "unexpected token signing method"},
      {"alg none", Forge("none", Claims(ownerSub)), user, keyfunc + "unexpected token signing method"},
      {"expired", Forge("HS256", Claims(ownerSub, {{"exp", UnixNow() - 5}})), user,
       "token has invalid claims: token is expired"},
      {"nbf ahead", Forge("RS256", content({{"nbf", UnixNow() + 300}}), kid), contentType,
       "token has invalid claims: token is not valid yet"},
      {"app as text", Forge("HS256", Claims(ownerSub, {{"app", std::to_string(app_.Id)}})), user,
       keyfunc + "failed to parse token claims: cannot parse app claim"},
      {"app with fraction", Forge("HS256", Claims(ownerSub, {{"app", app_.Id + 0.5}})), user,
       keyfunc + "failed to parse token claims: cannot parse app claim"},
      {"unknown kid", Forge("RS256", content({}), store::NewGUID().String()), contentType,
       keyfunc + "signing key does not exist"},
      {"no kid", Forge("RS256", content({})), contentType, keyfunc + "token missing key id in header"},
      {"workload token replayed", workload, contentType, "token has invalid claims: token has invalid audience"},
      {"ended job", Forge("HS256", Claims(ownerSub, {{"job", ended.Key.String()}})), user,
       keyfunc + "job is not running"},
      {"job the content never had", Forge("HS256", Claims(ownerSub, {{"job", "no-such-job"}})), user,
       keyfunc + "job does not exist"},
      {"job without a secret", Forge("HS256", Claims(ownerSub, {{"job", unsealed.Key.String()}})), user,
       keyfunc + "job secret does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new helper for each row keeps the claims of an earlier token from showing up in a later
    // result.
    auto helper = NewJWTParseHelper(store_, c.type);
    auto got = VerifySessionToken(*helper, c.token, c.type);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->App, app_.Id);
      EXPECT_EQ(got->Job, job_.Key);
      // The subject depends on the kind of token: a user session names the user, a content session
      // names the app itself.
      EXPECT_EQ(got->Sub, c.type == user ? owner_.Guid : app_.Guid);
      EXPECT_EQ(got->Iss, testing::kServerAddress);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.wantError);
  }
}

TEST_P(SessionTokenTest, KeyfuncKeepsClaimsOnlyPastTheJobCheck) {
  auto helper = NewJWTParseHelper(store_, SubjectTokenType::UserSessionToken);
  const std::string gone = Forge("HS256", Claims(owner_.Guid.String(), {{"job", "no-such-job"}}));
  ASSERT_FALSE(VerifySessionToken(*helper, gone, SubjectTokenType::UserSessionToken).has_value());
  // Zero is the default of App: the unknown job was refused before Keyfunc stored any claims.
  EXPECT_EQ(helper->ParsedClaims().App, 0);

  // A token whose job checks pass keeps its claims even when the method is
  // then refused: the parser reports it as unverifiable all the same.
  ASSERT_FALSE(VerifySessionToken(*helper, ContentSessionToken(), SubjectTokenType::UserSessionToken).has_value());
  // The content token's subject is the app, so this value can only have come from the second,
  // refused token.
  EXPECT_EQ(helper->ParsedClaims().Sub, app_.Guid);
}

// Without an instantiation the TEST_P cases above have no parameters to run with.
HALYARD_INSTANTIATE_BACKENDS(SessionTokenTest);

}  // namespace
}  // namespace halyard::api::oauth::credentials::v1
