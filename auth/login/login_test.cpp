/*
 * Checks how login attempts are read from requests and how reserved paths are told apart. Requests
 * are built in memory and passed straight to the parsing functions, so no server or session is
 * involved. Refusals are compared by their full message, and body errors also by their API code.
 * The path table runs the three exact matchers and then the cheap pre-check, which must not miss a
 * path that one of them accepts.
 */
#include "auth/login/login.h"

#include <gtest/gtest.h>

#include <vector>

#include "api/api_error.h"

namespace halyard::auth::login {
namespace {

// An empty optional means no body at all, which is a different case from an empty string.
// ParseAttempt does not look at Target.
authcontext::Request post(std::optional<std::string> body) {
  authcontext::Request r;
  r.Method = "POST";
  r.Target = "/__login__";
  r.Body = std::move(body);
  return r;
}

TEST(LoginAttempt, ReadsTheJSONBody) {
  Attempt a;
  // The unknown key holds an array, a type no field takes; it passes because unknown keys are
  // skipped before types are compared.
  ASSERT_TRUE(ParseAttempt(post(R"({"username":"Ann","password":"pw","invalidate_password":true,)"
                                R"("challenge":"c1","response":"123456","extra":[1,2]})"),
                           a));
  EXPECT_EQ(a, (Attempt{"Ann", "pw", true, "c1", "123456"}));

  Attempt b;
  // Neither key matches exactly, so both are found by the second, case-blind search.
  ASSERT_TRUE(ParseAttempt(post(R"({"Username":"bob","PASSWORD":"x"})"), b));
  EXPECT_EQ(b.Username, "bob");
  EXPECT_EQ(b.Password, "x");
}

TEST(LoginAttempt, RefusesOtherMethodsMissingBodiesAndBadJSON) {
  Attempt a;
  // The body is a valid empty object, leaving the method as the one thing to refuse.
  auto get = post("{}");
  get.Method = "GET";
  EXPECT_EQ(ParseAttempt(get, a).error().Message(), "unsupported method");

  // A body that is no attempt is the caller's to mend: a 400 naming the body wanted.
  const struct {
    std::optional<std::string> body;
    std::string why;
  } cases[] = {
      {std::nullopt, "missing form body"},
      {"username=ann&password=pw", "invalid character in login body: not JSON"},
      {"[1]", "json: cannot unmarshal array into Go value of type login.Attempt"},
      {R"({"username":"ann","password":12})",
       "json: cannot unmarshal number into Go struct field Attempt.password of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.value_or("(none)"));
    Status s = ParseAttempt(post(c.body), a);
    ASSERT_FALSE(s);
    // Body errors carry an API error, unlike the plain error for a wrong method, so the lookup
    // must give a non-null pointer here.
    const api::ApiError* e = api::AsApiError(s.error());
    ASSERT_NE(e, nullptr) << s.error().Message();
    EXPECT_EQ(e->Code, 121);
    EXPECT_TRUE(e->IsUser);
    EXPECT_EQ(s.error().Message(),
              "The login request's body must be a JSON object such as {\"username\": \"...\", \"password\": "
              "\"...\"}: " + c.why);
  }

  // The fields before the faulty one stay decoded.
  Attempt partial;
  // Keys are handled in document order, so username is stored before the number given for password
  // stops the parse.
  ASSERT_FALSE(ParseAttempt(post(R"({"username":"ann","password":12})"), partial));
  EXPECT_EQ(partial.Username, "ann");
}

TEST(LoginAttempt, ReadsBasicCredentials) {
  struct Case {
    std::string header;
    bool present;
    bool fails;
    std::string user, password;
  };
  // "Basic" without its trailing space is shorter than the six-character prefix and counts as
  // another scheme, not as an error. The first colon splits the pair, so a password such as "a:b"
  // keeps its own.
  const std::vector<Case> cases = {
      {"", false, false, "", ""},
      {"Basic YWxpY2U6c2VjcmV0", true, false, "alice", "secret"},
      {"basic YWxpY2U6c2VjcmV0", true, false, "alice", "secret"},
      {"BASIC YWxpY2U6YTpi", true, false, "alice", "a:b"},
      {"Basic", false, false, "", ""},
      {"Bearer abc", false, false, "", ""},
      {"Basic !!!notbase64", false, true, "", ""},
      {"Basic YWxpY2U=", false, true, "", ""},  // no colon
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    authcontext::Request r;
    if (!c.header.empty()) r.Header.Set("Authorization", c.header);
    auto got = BasicAttempt(r);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "Unable to extract credentials");
      // A failed result holds no value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->has_value(), c.present);
    if (c.present) {
      EXPECT_EQ((*got)->Username, c.user);
      EXPECT_EQ((*got)->Password, c.password);
    }
  }
}

TEST(LoginAttempt, ReservedPathsMatchWholeSegments) {
  struct Case {
    std::string path;
    bool login, logout, captcha;
  };
  // The marker must follow a slash directly: "/x__login__" and "/___login__" contain its text but
  // put another character before it, and a bare "__login__" has no slash at all.
  const std::vector<Case> cases = {
      {"/__login__", true, false, false},
      {"/a/b/__login__", true, false, false},
      {"/__login__/", true, false, false},
      {"/__login__/more/x", true, false, false},
      {"/__login", false, false, false},
      {"/x__login__", false, false, false},
      {"/__logout__", false, true, false},
      {"/content/x/__logout__", false, true, false},
      {"/content/x/__logout__y", false, false, false},
      {"/content/x/__logout__x/", false, false, false},
      {"/__captcha__", false, false, true},
      {"/__captcha__z", false, false, false},
      {"__login__", false, false, false},
      {"/___login__", false, false, false},
      {"/___/__logout__", false, true, false},
      {"/__api__/__captcha__", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsLoginPath(c.path), c.login);
    EXPECT_EQ(IsLogoutPath(c.path), c.logout);
    EXPECT_EQ(IsCaptchaPath(c.path), c.captcha);
    // Checked in one direction, since the pre-check may say true for an unreserved path:
    // "/__login" contains "__l" but is no login path.
    if (c.login || c.logout || c.captcha) {
      EXPECT_TRUE(MayBeReservedPath(c.path));
    }
  }
  // None has "__" followed by l or c. In "/_l_c/__" the underscores end the path, which also tests
  // the bound of the scan.
  for (std::string_view path : {"/", "/__api__/v1/tasks/x", "/_l_c/__", "/content/__x__/"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(MayBeReservedPath(path));
  }
}

}  // namespace
}  // namespace halyard::auth::login
