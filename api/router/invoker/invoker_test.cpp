/*
 * Checks the step order, the wrappers and the web-sudo age limit by running real factories through
 * Invoke with a recording endpoint in the middle. The endpoint writes each step it reaches into a
 * log owned by the test, so a test can tell which steps ran as well as what came back. Contexts
 * are built by small helpers that set just the sign-in facts a case needs. The last test stands
 * apart and covers the headers of a file result.
 */
#include "api/router/invoker/invoker.h"

#include <gtest/gtest.h>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "auth/authcontext/provider.h"

namespace halyard::api::router::invoker {
namespace {

// Folds three outcomes into one number for the case tables: -1 for no error, 0 for an error that
// is not an ApiError, otherwise the ApiError's code.
int codeOf(const std::optional<Error>& err) {
  if (!err) return -1;
  const ApiError* a = AsApiError(*err);
  return a ? a->Code : 0;
}

// Records the steps it ran; fails at the named one.
class stepEndpoint final : public LayeredEndpoint, public Invoker {
 public:
  stepEndpoint(std::vector<std::string>* log, std::string failAt) : log_(log), failAt_(std::move(failAt)) {}
  Status CheckEnvironment(const Context&) override { return step("env"); }
  Status CheckUser(const Context&) override { return step("user"); }
  Status CheckPath(const Context&) override { return step("path"); }
  Status CheckInputLoads(const Context&) override { return step("loads"); }
  Status CheckInputValid() override { return step("valid"); }
  Status Setup(const Context&) override { return step("setup"); }
  Status Authorize() override { return step("authorize"); }
  ApiResult Handle() override {
    log_->push_back("handle");
    ApiResult r;
    if (failAt_ == "handle") r.Err = NewApiUserError(4);
    r.Json = Value("ok");
    return r;
  }

 private:
  // The name is logged before the failure is decided, so the failing step is the last entry in the
  // log.
  Status step(std::string name) {
    log_->push_back(name);
    if (name == failAt_) return std::unexpected(NewApiUserError(19));
    return {};
  }
  // Not owned: factories make a new endpoint for each request and it is gone afterwards, so the
  // log has to live in the test.
  std::vector<std::string>* log_;
  std::string failAt_;
};

// Each case runs the same failAt through both forms. A name that belongs to the other form is
// never reached: "setup" leaves the layered run complete, and "env" leaves the plain one complete.
TEST(Invoke, StepsRunInOrderAndStopAtTheFirstFailure) {
  const struct {
    std::string failAt;
    std::vector<std::string> wantLayered;
    std::vector<std::string> wantInvoker;
  } cases[] = {
      {"", {"env", "user", "path", "loads", "valid", "handle"}, {"setup", "authorize", "handle"}},
      {"env", {"env"}, {"setup", "authorize", "handle"}},
      {"user", {"env", "user"}, {"setup", "authorize", "handle"}},
      {"valid", {"env", "user", "path", "loads", "valid"}, {"setup", "authorize", "handle"}},
      {"setup", {"env", "user", "path", "loads", "valid", "handle"}, {"setup"}},
      {"authorize", {"env", "user", "path", "loads", "valid", "handle"}, {"setup", "authorize"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failAt);
    std::vector<std::string> layered, plain;
    auto f = NewLayeredEndpointFactory([&] { return std::make_unique<stepEndpoint>(&layered, c.failAt); });
    // The endpoint made by f() is a temporary that lives until the end of this statement, long
    // enough for Invoke to finish with it.
    ApiResult r = Invoke(Context::Background(), *f());
    EXPECT_EQ(layered, c.wantLayered);
    stepEndpoint direct(&plain, c.failAt);
    // The cast picks the Invoker side of the endpoint, so Setup and Authorize run in place of the
    // five layered checks.
    ApiResult r2 = Invoke(Context::Background(), static_cast<Invoker&>(direct));
    EXPECT_EQ(plain, c.wantInvoker);
    // Looks at the layered result just when a check stopped it: for "user" the log ends at "user",
    // so Handle added no Json and the 400 comes from the failed check.
    if (layered.back() != "handle") {
      EXPECT_EQ(codeOf(r.Err), 19);
      EXPECT_EQ(r.Response, 400);
      EXPECT_FALSE(r.Json);
    }
  }
}

TEST(Deprecated, HeaderOnlyOnSuccess) {
  std::vector<std::string> log;
  // An empty replacement has to show up as "n/a", not as an empty header value.
  auto ok = DeprecatedInvoker("", [&] { return std::make_unique<stepEndpoint>(&log, ""); });
  ApiResult r = Invoke(Context::Background(), *ok());
  ASSERT_TRUE(r.Headers);
  EXPECT_EQ(r.Headers->at("X-Deprecated-Endpoint"), "n/a");

  // Here the mark is set inside the layered form, so the header also has to survive the conversion
  // to an Invoker.
  auto layered = NewLayeredEndpointFactory(DeprecatedEndpoint(
      "/__api__/v1/users/{guid}/keys", [&] { return std::make_unique<stepEndpoint>(&log, ""); }));
  r = Invoke(Context::Background(), *layered());
  EXPECT_EQ(r.Headers->at("X-Deprecated-Endpoint"), "/__api__/v1/users/{guid}/keys");

  // Setup fails, so the wrapper's Handle, where the header is added, is not reached and Headers
  // stays unset.
  auto failing = DeprecatedInvoker("x", [&] { return std::make_unique<stepEndpoint>(&log, "setup"); });
  r = Invoke(Context::Background(), *failing());
  EXPECT_FALSE(r.Headers);
  EXPECT_EQ(codeOf(r.Err), 19);
}

Context signedInBy(std::string provider) {
  return apicontext::NewAuthProvidedByContext(Context::Background(), std::move(provider));
}

TEST(Restricted, RefusesListedProvidersAndAnonymous) {
  // Authenticated by a service token but with no provider name in the context, which is why the
  // case below expects 24 and not a pass.
  Context token = apicontext::NewServiceTokenContext(Context::Background(), {1, "t", {}});
  const struct {
    const std::vector<std::string>* list;
    Context ctx;
    int wantCode;  // -1: served
  } cases[] = {
      {&PasswordOnly, signedInBy("ldap"), 95},
      {&PasswordOnly, signedInBy("password"), -1},
      {&PasswordOnly, signedInBy("LDAP"), -1},
      {&PasswordOnly, token, 24},
      {&KeyAndToken, signedInBy("key"), 95},
      {&KeyAndToken, signedInBy("token"), 95},
      {&KeyAndToken, signedInBy("password"), -1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    // The factory takes its list by value, so the shared PasswordOnly and KeyAndToken vectors are
    // copied and stay unchanged.
    auto f = RestrictedInvokerFactory([&] { return std::make_unique<stepEndpoint>(&log, ""); }, *c.list);
    ApiResult r = Invoke(c.ctx, *f());
    EXPECT_EQ(codeOf(r.Err), c.wantCode);
    // The wrapped Setup never runs for a refused request.
    EXPECT_EQ(!log.empty(), c.wantCode < 0);
  }
}

// A provider whose attributes the test can change between requests; the other methods are inert
// answers needed to make the class concrete.
class sudoProvider final : public auth::authcontext::AuthProvider {
 public:
  auth::authcontext::ProviderAttributes attrs;
  // Returns the current value of attrs, so a change made after wrapping shows up at the next read.
  auth::authcontext::ProviderAttributes Attributes() override { return attrs; }
  Result<std::optional<store::UserRecord>> AuthenticatedUser(const auth::authcontext::Request&) override {
    return std::nullopt;
  }
  std::shared_ptr<auth::challenge::ChallengeHandler> ChallengeHandler() override { return nullptr; }
  std::shared_ptr<auth::authcontext::MembershipUpdater> GetMembershipUpdater() override { return nullptr; }
  auth::authcontext::ProviderGroupAttributes GroupAttributes() override { return {}; }
  Status HandleLogin(project::ResponseWriter&, const auth::authcontext::Request&,
                     auth::authcontext::LoginResult&) override {
    return {};
  }
  Result<bool> IsMemberOf(const store::ProviderKey&, const std::vector<store::ProviderKey>&) override {
    return false;
  }
  Result<std::vector<store::UserRecord>> ListMembers(const store::ProviderKey&, int) override {
    return std::vector<store::UserRecord>{};
  }
  std::string LogoutUrl() override { return ""; }
  std::string Name() override { return "sudo"; }
  Result<std::vector<store::GroupRecord>> RemoteSearchGroups(std::string_view, int) override {
    return std::vector<store::GroupRecord>{};
  }
  Result<std::vector<store::GroupRecord>> SearchGroups(std::string_view, int) override {
    return std::vector<store::GroupRecord>{};
  }
  Result<std::vector<auth::authcontext::ScoredUser>> SearchUsers(int64_t, std::string_view, int) override {
    return std::vector<auth::authcontext::ScoredUser>{};
  }
  Status SeedUsers() override { return {}; }
  void SetPassCache(std::shared_ptr<auth::passcache::PassCacher>) override {}
  Result<const users::usernames::UsernameValidator*> UsernameValidator() override { return nullptr; }
};

// The flag and the creation time are set independently, so a case can have a cookie without a
// time, which must be an error and not a pass.
Context withCookie(bool has, std::optional<int64_t> created) {
  Context c = apicontext::NewHasAuthCookie(Context::Background(), has);
  if (created) c = apicontext::NewCookieCreationTime(c, *created);
  return c;
}

// Fixes the limit to the second: 600 s before now is still allowed and 601 s is 99. A context
// lacking the cookie flag altogether is an error, unlike one whose flag says there is no cookie.
TEST(WebSudo, AccessCheckBoundary) {
  const int64_t now = 1'800'000'000;
  const Duration tenMinutes{600'000'000'000};
  const struct {
    std::string name;
    Context ctx;
    int wantCode;  // -1 allowed, 0 a plain error
  } cases[] = {
      {"exactly the duration old", withCookie(true, now - 600), -1},
      {"one second older", withCookie(true, now - 601), 99},
      {"api key, no cookie", withCookie(false, std::nullopt), -1},
      {"cookie without a time", withCookie(true, std::nullopt), 0},
      {"no cookie flag", Context::Background(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = AllowWebSudoAccess(c.ctx, tenMinutes, now);
    EXPECT_EQ(codeOf(s ? std::nullopt : std::optional(s.error())), c.wantCode);
  }
}

TEST(WebSudo, ModeReadOnceDurationPerRequest) {
  auto provider = std::make_shared<sudoProvider>();
  std::vector<std::string> log;
  LayeredEndpointFactory inner = [&] { return std::make_unique<stepEndpoint>(&log, ""); };
  // Wrapped while the mode is still off, so this is the inner factory itself, with no check in it.
  auto off = NewWebSudoFactory(provider).Endpoint(inner);
  provider->attrs.WebSudoMode = true;
  provider->attrs.WebSudoModeDuration = Duration{3'600'000'000'000};
  auto on = NewLayeredEndpointFactory(NewWebSudoFactory(provider).Endpoint(inner));
  auto offInvoker = NewLayeredEndpointFactory(off);

  // A cookie made two minutes ago: passes within the hour, not within one minute.
  auto nowUnix = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // The two minutes lie far from both limits, so the moments that pass before the wrapper reads
  // the clock itself cannot change the outcome.
  Context ctx = withCookie(true, nowUnix - 120);
  EXPECT_FALSE(Invoke(ctx, *on()).Err);
  // The factory is not rebuilt: calling on() again reads the new duration, and a cookie 120 s old
  // is now past the 60 s limit.
  provider->attrs.WebSudoModeDuration = Duration{60'000'000'000};
  EXPECT_EQ(codeOf(Invoke(ctx, *on()).Err), 99);
  // Off when the route was wrapped: never checked.
  EXPECT_FALSE(Invoke(ctx, *offInvoker()).Err);
}

// Without a client name the download is named after the last part of the path, so
// /data/jobs/7/output.log gives output.log. A given name wins over the path, and its quotes and
// backslashes each get a backslash in front so that the quoted header value stays whole.
TEST(FileResult, NamesTheDownloadWithEscapes) {
  const struct {
    std::string path, client, wantDisposition;
  } cases[] = {
      {"/data/jobs/7/output.log", "", "attachment; filename=\"output.log\""},
      {"/data/x", "my \"log\"\\.txt", "attachment; filename=\"my \\\"log\\\"\\\\.txt\""},
  };
  for (const auto& c : cases) {
    ApiResult r = FileResult(c.path, c.client);
    EXPECT_EQ(r.Headers->at("Content-Disposition"), c.wantDisposition);
    // Content-Disposition is the sole header expected, so adding another one to file results has
    // to be reflected here.
    EXPECT_EQ(r.Headers->size(), 1u);
    EXPECT_EQ(r.Response, 200);
    EXPECT_EQ(r.File, c.path);
  }
}

}  // namespace
}  // namespace halyard::api::router::invoker
