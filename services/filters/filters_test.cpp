/*
 * Exercises the filters one at a time against a recorded response, together with the helpers they
 * rely on for paths, session identifiers, version parsing and thumbnail access. Most filter tests
 * prepare an Exchange, run a filter through go, and then read what was sent, whether the next step
 * ran and what the request looks like afterwards. Tests built on FiltersTest share a default
 * configuration that is also registered globally; they change its fields first and build the
 * filter after that, because several filters read their settings while being built. Table-driven
 * tests trace each row by name or input, so a failure names its case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "services/filters/client_guid.h"
#include "services/filters/cookie_duplicator.h"
#include "services/filters/dockhand_version.h"
#include "services/filters/header_filters.h"
#include "services/filters/path_filters.h"
#include "services/filters/thumbnail.h"
#include "api/api_error.h"
#include "services/errors.h"
#include "services/testing/response_recorder.h"
#include "zqlog/debug_logger.h"
#include "zqlog/test_support.h"

namespace halyard::services::filters {
namespace {

using ::testing::ElementsAre;
using testing::NewRequest;
using testing::ResponseRecorder;

// Runs filter with a terminal step that notes it ran; the request and the
// writer are the ones the filter left.
struct Exchange {
  ResponseRecorder w;
  http::Request r = NewRequest("GET", "/");
  RequestEnv env;
  bool nextRan = false;
  Status result = Ok();

  // Headers, the recorder and nextRan carry over between calls on one Exchange. After a second go,
  // nextRan may still be true from the first, so a test that must prove the next step did not run
  // needs a fresh Exchange.
  Exchange& go(const Filter& filter) {
    auto terminal = [this](http::ResponseWriter& w2, http::Request&, RequestEnv&) -> Status {
      // Noted before the write, so the flag does not depend on how the writer takes the body.
      nextRan = true;
      (void)w2.Write("from next");
      return Ok();
    };
    result = filter(w, r, env, terminal);
    return *this;
  }
};

// Gives each test its own default configuration, reachable both through cfg_ and through the
// global one. Tests edit cfg_ after it is registered, and a filter that takes no configuration
// argument, such as the cookie duplicator, can see those edits only through the global one.
class FiltersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = config::NewDefaultConfiguration();
    // A fatal failure in SetUp makes the framework skip the test body, so no test dereferences an
    // empty cfg_.
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg_ = *cfg;
    config::SetConfig(cfg_);
  }
  // The registered configuration outlives a test unless it is cleared, and the next test would
  // then start with this one's edits.
  void TearDown() override { config::SetConfig(nullptr); }
  std::shared_ptr<config::Configuration> cfg_;
};

TEST_F(FiltersTest, CustomHeadersSplitAtTheFirstColonAndKeepTheirOrder) {
  // The first entry has a space before its colon and a second colon in its value; the other two
  // spell one name in different case and must end up under a single name.
  auto f = CreateCustomHeaderFilter({"X-Demo : a: b", "x-two:1", "X-Two: 2 "});
  ASSERT_TRUE(f) << f.error().Message();
  Exchange run;
  // Present before the filter runs, so the expected order 0, 1, 2 shows that configured values are
  // added after existing ones and do not replace them.
  run.w.Header().Add("X-Two", "0");
  run.go(*f);
  EXPECT_TRUE(run.nextRan);
  EXPECT_THAT(run.w.Sent().Values("X-Demo"), ElementsAre("a: b"));
  EXPECT_THAT(run.w.Sent().Values("X-Two"), ElementsAre("0", "1", "2"));

  // One malformed entry fails the whole build, even though the entry before it is valid; no
  // partial filter is returned.
  auto bad = CreateCustomHeaderFilter({"X-Ok: 1", "NoColonHere"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Invalid format for custom header: 'NoColonHere'");
}

TEST_F(FiltersTest, ResponseHeaderFilters) {
  Exchange nosniff;
  nosniff.go(XContentTypeFilter);
  EXPECT_EQ(nosniff.w.Sent().Get("X-Content-Type-Options"), "nosniff");

  // 90 minutes are 5400 seconds; the extra 700 milliseconds must be cut off and not rounded up to
  // 5401.
  cfg_->HTTPS.StrictTransportSecurityMaxAge = config::Duration(std::chrono::minutes(90) + std::chrono::milliseconds(700));
  Exchange hsts;
  // An earlier value must stay, so two values are expected and not one replaced value.
  hsts.w.Header().Add("Strict-Transport-Security", "max-age=1");
  hsts.go(HTTPStrictTransportSecurityFilter(cfg_));
  EXPECT_THAT(hsts.w.Sent().Values("Strict-Transport-Security"), ElementsAre("max-age=1", "max-age=5400"));

  struct Case {
    std::string frameOptions;
    bool wantFrame;
  };
  // The two refused rows cover both ways to switch the header off: the word NONE and an empty
  // setting.
  for (const Case& c : {Case{"DENY", true}, Case{"SAMEORIGIN", true}, Case{"NONE", false}, Case{"", false}}) {
    SCOPED_TRACE(c.frameOptions);
    Exchange run;
    run.go(NewHeadersFilter("", c.frameOptions));
    // An empty value and a missing header may read the same through Get, so Has is checked first:
    // the header must be sent although its value is empty.
    EXPECT_TRUE(run.w.Sent().Has("Server"));
    EXPECT_EQ(run.w.Sent().Get("Server"), "");
    EXPECT_EQ(run.w.Sent().Has("X-Frame-Options"), c.wantFrame);
    if (c.wantFrame) {
      EXPECT_EQ(run.w.Sent().Get("X-Frame-Options"), c.frameOptions);
    }
  }
}

TEST_F(FiltersTest, CorrelationIdentifierIsEchoedOrMadeForBothSides) {
  Exchange sent;
  sent.r.Header.Set("X-Correlation-ID", "abc-123");
  sent.go(CorrelationIDHeaderFilter);
  EXPECT_EQ(sent.w.Sent().Get("X-Correlation-ID"), "abc-123");

  Exchange fresh;
  // A leftover response value must be replaced. ElementsAre(id) below accepts exactly one value,
  // so an added second one would fail.
  fresh.w.Header().Set("X-Correlation-ID", "stale");
  fresh.go(CorrelationIDHeaderFilter);
  const std::string id = fresh.r.Header.Get("X-Correlation-ID");
  // The shape of a random UUID: the third group starts with the version digit 4 and the fourth
  // with one of 8, 9, a or b, which carry the variant bits.
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_THAT(fresh.w.Sent().Values("X-Correlation-ID"), ElementsAre(id));
}

TEST_F(FiltersTest, CredentialHeadersNeverReachContent) {
  Exchange run;
  run.r.Header.Set("Brisca-Server-Credentials", "forged");
  run.r.Header.Set("Kelbrook-Halyard-Credentials", "forged");
  run.r.Header.Set("Orvane-Halyard-User-Session-Token", "forged");
  run.r.Header.Set("Authorization", "Key k");
  // Each of the two filters removes its own headers and leaves the other's: the session token
  // survives this call and goes in the next, while Authorization survives both.
  run.go(ClearCredentialsFilter);
  EXPECT_FALSE(run.r.Header.Has("Brisca-Server-Credentials"));
  EXPECT_FALSE(run.r.Header.Has("Kelbrook-Halyard-Credentials"));
  EXPECT_TRUE(run.r.Header.Has("Orvane-Halyard-User-Session-Token"));
  run.go(ClearOAuthIntegrationHeadersFilter);
  EXPECT_FALSE(run.r.Header.Has("Orvane-Halyard-User-Session-Token"));
  EXPECT_EQ(run.r.Header.Get("Authorization"), "Key k");
}

TEST_F(FiltersTest, ProxyHeadersAreLoggedAsOneRecordOnlyWhileTheRegionIsOn) {
  constexpr zqlog::ProductRegion region = 41;
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  // The logger writes to memory at debug level, so the region switch alone decides whether a
  // record appears.
  auto debug = std::make_shared<zqlog::DebugLogger>(zqlog::testing::NewTestLogger(out, zqlog::LogLevelDebug), region);
  Filter f = NewDebugProxyHeadersFilter(debug);
  Exchange run;
  run.r.Header.Set("X-Forwarded-Proto", "https");
  run.r.Header.Set("X-Forwarded-Port", "8443");
  run.r.Header.Set("X-HLX-Request", "https://a.example/<x>");
  // The region is switched by number and not on the logger, so it is set explicitly before each
  // run and switched off again before the text is checked, which keeps it from staying on for
  // later tests.
  zqlog::Disable(region);
  run.go(f);
  EXPECT_TRUE(run.nextRan);
  EXPECT_EQ(out->Text(), "");
  zqlog::Enable(region);
  run.go(f);
  zqlog::Disable(region);
  EXPECT_NE(out->Text().find(R"(Proxy Headers: {\"X-HLX-Request\":\"https://a.example/\\u003cx\\u003e\",)"
                             R"(\"X-Forwarded-Proto\":\"https\",\"X-Forwarded-Host\":\"\",\"X-Forwarded-Port\":\"8443\"})"),
            std::string::npos)
      << out->Text();
}

TEST(PathHelpersTest, CleanPath) {
  struct Case {
    std::string in, want;
  };
  // The result starts with a slash, and ends with one when the input did: "a//b/../c/" gains the
  // first slash, loses the doubled one, drops b through "..", and keeps its last, giving "/a/c/".
  // So "/a/." becomes "/a" but "/a/./" becomes "/a/". Going above the root stays at the root, and
  // names such as "..b" or ".c" are ordinary segments.
  for (const Case& c : {Case{"a//b/../c/", "/a/c/"}, Case{"/..", "/"}, Case{"", "/"}, Case{"/", "/"},
                        Case{"//content//42/./a/../", "/content/42/"}, Case{"/content/42/a/..", "/content/42"},
                        Case{"/../../x/./", "/x/"}, Case{"/a/b", "/a/b"}, Case{"/a//", "/a/"},
                        Case{"/a/.", "/a"}, Case{"/a/./", "/a/"}, Case{"/a/..b/.c/", "/a/..b/.c/"},
                        Case{"//", "/"}, Case{"/content/42/", "/content/42/"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(PathHelpersTest, LoadingRootOrXdm) {
  struct Case {
    std::string in;
    bool want;
  };
  // The extension is matched whatever its case, and a bare ".xdm" is enough. A path with a
  // directory in it does not count, nor does "xdm" without its dot.
  for (const Case& c : {Case{"", true}, Case{"Report.XDM", true}, Case{".xdm", true}, Case{"app.js", false},
                        Case{"x/report.xdm", false}, Case{"xdm", false}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(loadingRootOrXdm(c.in), c.want);
  }
}

TEST_F(FiltersTest, RootRedirectSendsTheRootAndTheBareTargetToTheTarget) {
  cfg_->Server.RootRedirect = "dash";
  Filter f = NewBaseURLRedirectFilter(cfg_);
  struct Case {
    std::string target;
    bool redirected;
  };
  // "/dash" is redirected but "/dash/" must pass: it is the address the redirect sends the browser
  // to, and redirecting it again would never end.
  for (const Case& c : {Case{"/", true}, Case{"/dash", true}, Case{"/dash/", false}, Case{"/dash/x", false},
                        Case{"/other", false}}) {
    SCOPED_TRACE(c.target);
    Exchange run;
    run.r = NewRequest("GET", c.target);
    run.go(f);
    EXPECT_EQ(run.nextRan, !c.redirected);
    if (c.redirected) {
      EXPECT_EQ(run.w.Code(), 307);
      EXPECT_EQ(run.w.Sent().Get("Location"), "/dash/");
    }
  }
  // The filter is built anew for the empty setting, under which even "/" is passed on.
  cfg_->Server.RootRedirect = "";
  Exchange off;
  off.go(NewBaseURLRedirectFilter(cfg_));
  EXPECT_TRUE(off.nextRan);
}

TEST_F(FiltersTest, UrlNormalizationRedirectsToTheServerAddressOrRewrites) {
  auto debug = zqlog::NewDebugLogger(0);
  Exchange dirty;
  // The path needs three repairs at once: a doubled slash, a "." segment, and a ".." that takes b
  // with it. The third argument supplies the host, and its port must appear in the Location too.
  dirty.r = NewRequest("GET", "//a/./b/../c?q=1", "example.com:3939");
  dirty.go(NewURLNormalizationRedirectFilter(debug));
  EXPECT_FALSE(dirty.nextRan);
  EXPECT_EQ(dirty.w.Code(), 307);
  EXPECT_EQ(dirty.w.Sent().Get("Location"), "http://example.com:3939/a/c?q=1");

  Exchange clean;
  // A final slash is part of a clean path and a query is not looked at, so this request must not
  // be redirected.
  clean.r = NewRequest("GET", "/a/c/?q=1");
  clean.go(NewURLNormalizationRedirectFilter(debug));
  EXPECT_TRUE(clean.nextRan);

  // No address can be made from an unparsable proxy header: passed on.
  Exchange noAddress;
  noAddress.r = NewRequest("GET", "/a//b");
  noAddress.r.Header.Set("X-HLX-Request", "http://[::1");
  noAddress.go(NewURLNormalizationRedirectFilter(debug));
  EXPECT_TRUE(noAddress.nextRan);
  // The path must still be the one received: the redirecting filter passes a request on without
  // cleaning it.
  EXPECT_EQ(noAddress.r.URL.Path, "/a//b");

  Exchange rewrite;
  // The rewriting filter changes the path in place and goes on: ".." removes x and the doubled
  // slash collapses, giving "/y/z/", while the query stays apart and untouched.
  rewrite.r = NewRequest("GET", "/x/../y//z/?k=v");
  rewrite.go(NewURLNormalizationRewriteFilter(debug));
  EXPECT_TRUE(rewrite.nextRan);
  EXPECT_EQ(rewrite.r.URL.Path, "/y/z/");
  EXPECT_EQ(rewrite.r.URL.RawQuery, "k=v");
}

TEST_F(FiltersTest, TheBareContentPrefixGetsItsSlashWithTheQuery) {
  auto spec = std::make_shared<worker::AppSpec>();
  // The prefix is held without a final slash, and a request path equal to it is the one that gets
  // redirected.
  spec->Prefix = "/content/42";
  struct Case {
    std::string target;
    std::string location;  // empty: passed on
  };
  for (const Case& c : {Case{"/content/42?a=1&b=2", "/content/42/?a=1&b=2"}, Case{"/content/42", "/content/42/"},
                        Case{"/content/42/", ""}, Case{"/content/42/x", ""}}) {
    SCOPED_TRACE(c.target);
    Exchange run;
    run.r = NewRequest("GET", c.target);
    run.env.AppSpec = spec;
    run.go(TrailingSlashFilter);
    // An empty location marks a row that must reach the next step, so one field drives both
    // expectations.
    EXPECT_EQ(run.nextRan, c.location.empty());
    if (!c.location.empty()) {
      EXPECT_EQ(run.w.Code(), 307);
      EXPECT_EQ(run.w.Sent().Get("Location"), c.location);
    }
  }
  // Without an AppSpec there is no prefix to compare with, so the same path that was redirected
  // above is passed on.
  Exchange noSpec;
  noSpec.r = NewRequest("GET", "/content/42");
  noSpec.go(TrailingSlashFilter);
  EXPECT_TRUE(noSpec.nextRan);
}

// Adds the set of cookie names that count as the server's own. Filters receive a pointer to
// cookies_, so it is a member of the fixture and outlives the filters made in the test bodies.
class CookieDuplicatorTest : public FiltersTest {
 protected:
  void SetUp() override {
    // This override hides the base version, which must still run first to provide cfg_ for the
    // tests.
    FiltersTest::SetUp();
    cookies_.AddCookie("hlxid");
    cookies_.AddCookie("session");
  }
  util::RequestSanitizer cookies_;
};

TEST_F(CookieDuplicatorTest, ServerCookiesGetLegacyTwinsBeforeTheHeaderLeaves) {
  cfg_->Server.SameSite = config::SameSiteOptions("None");
  // Built after SameSite is set to None; the test for other settings shows that the filter then
  // leaves both directions alone.
  Filter f = NewCookieDuplicator(&cookies_);
  // Status written explicitly, or only through Write.
  for (bool explicitStatus : {true, false}) {
    SCOPED_TRACE(explicitStatus);
    Exchange run;
    // The cookies are added inside the next step, after the filter has handed over control, so the
    // twins can be made only at the moment the header is sent. A terminal of its own is needed
    // because the one in Exchange sets no cookies.
    auto terminal = [explicitStatus](http::ResponseWriter& w, http::Request&, RequestEnv&) -> Status {
      w.Header().Add("Set-Cookie", "hlxid=v; Path=/; SameSite=None; Secure");
      w.Header().Add("Set-Cookie", "app=1; SameSite=None");
      if (explicitStatus) w.WriteHeader(201);
      (void)w.Write("body");
      return Ok();
    };
    ASSERT_TRUE(f(run.w, run.r, run.env, terminal));
    // The twin of hlxid loses SameSite=None and keeps Path and Secure. The app cookie is not in
    // cookies_, so it gets no twin.
    EXPECT_THAT(run.w.Sent().Values("Set-Cookie"),
                ElementsAre("hlxid=v; Path=/; SameSite=None; Secure", "app=1; SameSite=None", "hlxid-legacy=v; Path=/; Secure"));
    EXPECT_EQ(run.w.Code(), explicitStatus ? 201 : 200);
  }
}

TEST_F(CookieDuplicatorTest, ARequestWithOnlyTheLegacyCopyCarriesThePlainCookie) {
  cfg_->Server.SameSite = config::SameSiteOptions("None");
  Filter f = NewCookieDuplicator(&cookies_);
  Exchange run;
  // The request has two Cookie lines. They are expected back as one, joined by "; ", with the
  // missing plain cookie at the end. hlxid is copied from its legacy form; session already has a
  // plain value, and app is not a server cookie.
  run.r.Header.Add("Cookie", "hlxid-legacy=v; app-legacy=1");
  run.r.Header.Add("Cookie", "session=s; session-legacy=old");
  run.go(f);
  EXPECT_TRUE(run.nextRan);
  EXPECT_EQ(run.r.Header.Get("Cookie"), "hlxid-legacy=v; app-legacy=1; session=s; session-legacy=old; hlxid=v");
}

TEST_F(CookieDuplicatorTest, OnlyAValidLegacyCopyOfAServerCookieWithoutAValidTwinIsCopied) {
  cfg_->Server.SameSite = config::SameSiteOptions("None");
  // The added name itself ends in the suffix. Plain "x" is not added, yet the copy expected from
  // "x-legacy-legacy" is named x.
  cookies_.AddCookie("x-legacy");
  Filter f = NewCookieDuplicator(&cookies_);
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      // A whole pair, in either order.
      {"hlxid-legacy=v; hlxid=w", "hlxid-legacy=v; hlxid=w"},
      {"hlxid=w; hlxid-legacy=v", "hlxid=w; hlxid-legacy=v"},
      // A twin whose value is not allowed counts as missing.
      {"hlxid=b\\d; hlxid-legacy=v", "hlxid=b\\d; hlxid-legacy=v; hlxid=v"},
      // A copy whose value is not allowed is not copied.
      {"hlxid-legacy=b\\d", "hlxid-legacy=b\\d"},
      {"hlxid-legacy=\"q\"", "hlxid-legacy=\"q\"; hlxid=\"q\""},
      // Not a server cookie.
      {"app-legacy=1", "app-legacy=1"},
      // Every copy of the suffix goes from the name.
      {"x-legacy-legacy=v", "x-legacy-legacy=v; x=v"},
      {"x-legacy-legacy=v; x=w", "x-legacy-legacy=v; x=w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Twice: the second read of a line is answered from the first.
    for (int read = 0; read < 2; read++) {
      // The Exchange is new for each read while the filter stays the same, so anything remembered
      // between the two reads lives in the filter.
      Exchange run;
      run.r.Header.Add("Cookie", c.line);
      run.go(f);
      EXPECT_EQ(run.r.Header.Get("Cookie"), c.want);
    }
  }
}

TEST_F(CookieDuplicatorTest, ALineThatNeededNothingDecidesOnlyForItselfAlone) {
  cfg_->Server.SameSite = config::SameSiteOptions("None");
  // One filter serves all rows, so their order matters: a line that needed nothing comes first,
  // then combinations that contain or resemble it, and then earlier rows again to show that their
  // results have not changed.
  Filter f = NewCookieDuplicator(&cookies_);
  const std::string paired = "hlxid-legacy=v; hlxid=w";
  struct Case {
    std::vector<std::string> lines;
    const char* want;
  } cases[] = {
      {{paired}, "hlxid-legacy=v; hlxid=w"},
      // The same line beside another, or a line that only begins as it does.
      {{paired, "session-legacy=s"}, "hlxid-legacy=v; hlxid=w; session-legacy=s; session=s"},
      {{paired + "; session-legacy=s"}, "hlxid-legacy=v; hlxid=w; session-legacy=s; session=s"},
      {{"session-legacy=s; hlxid=w"}, "session-legacy=s; hlxid=w; session=s"},
      {{paired}, "hlxid-legacy=v; hlxid=w"},
      {{"session-legacy=s; hlxid=w"}, "session-legacy=s; hlxid=w; session=s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Exchange run;
    // Each entry becomes a header line of its own, which keeps the row with two lines distinct
    // from the row where the same text is one line.
    for (const std::string& line : c.lines) run.r.Header.Add("Cookie", line);
    run.go(f);
    EXPECT_EQ(run.r.Header.Get("Cookie"), c.want);
  }
}

TEST_F(CookieDuplicatorTest, OtherSameSiteSettingsChangeNothing) {
  // With Lax, neither direction may act: the request gains no plain cookie and the response no
  // legacy twin.
  cfg_->Server.SameSite = config::SameSiteOptions("Lax");
  Filter f = NewCookieDuplicator(&cookies_);
  Exchange run;
  run.r.Header.Add("Cookie", "hlxid-legacy=v");
  auto terminal = [](http::ResponseWriter& w, http::Request&, RequestEnv&) -> Status {
    w.Header().Add("Set-Cookie", "hlxid=v; SameSite=None");
    w.WriteHeader(200);
    return Ok();
  };
  ASSERT_TRUE(f(run.w, run.r, run.env, terminal));
  EXPECT_EQ(run.r.Header.Get("Cookie"), "hlxid-legacy=v");
  EXPECT_THAT(run.w.Sent().Values("Set-Cookie"), ElementsAre("hlxid=v; SameSite=None"));
}

TEST_F(FiltersTest, SessionGuidIsKeptRenewedOrReplacedByItsStamps) {
  // With a lifetime of 10 hours, a GUID is replaced 10 hours after its creation stamp, and its
  // stamps are renewed after one hour without a refresh.
  cfg_->Authentication.Lifetime = config::Duration(std::chrono::hours(10));
  auth::session::Session s;
  // An empty session gets a new GUID of 36 characters, and the second result tells the caller that
  // the session has to be saved.
  auto [first, save1] = sessionToGUID(s);
  EXPECT_EQ(first.size(), 36u);
  EXPECT_TRUE(save1);

  // Called again at once, the stamps are still recent, so the GUID is kept and there is nothing to
  // save.
  auto [same, save2] = sessionToGUID(s);
  EXPECT_EQ(same, first);
  EXPECT_FALSE(save2);

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // Past L/10 since the last refresh, within L since creation.
  s.Values["created"] = std::to_string(now - 5 * 3600);
  // 3610 seconds since the refresh is just past the 3600 allowed, and creation lies 5 hours back,
  // within 10. The GUID stays and both stamps move to the present. The 10 spare seconds keep the
  // row clear of the boundary.
  s.Values["refresh"] = std::to_string(now - 3600 - 10);
  auto [renewed, save3] = sessionToGUID(s);
  EXPECT_EQ(renewed, first);
  EXPECT_TRUE(save3);
  // The clock may have advanced since now was read, so the new stamp is compared as at least now
  // and not as equal.
  EXPECT_GE(std::stoll(s.Values["created"]), now);
  EXPECT_GE(std::stoll(s.Values["refresh"]), now);

  // 36010 seconds is past the 36000 of the lifetime. The refresh stamp was renewed a moment ago,
  // so age alone must be enough to replace the GUID.
  s.Values["created"] = std::to_string(now - 10 * 3600 - 10);
  auto [replaced, save4] = sessionToGUID(s);
  EXPECT_NE(replaced, first);
  EXPECT_TRUE(save4);
  EXPECT_EQ(s.Values["GUID"], replaced);
}

TEST(ClientGuidTest, GuidNeeded) {
  auto spec = [](int mode, bool params, bool configure) {
    auto s = std::make_shared<worker::AppSpec>();
    s->Mode = worker::apptypes::AppMode(mode);
    s->HasParameters = params;
    s->ConfigureParameters = configure;
    return worker::AppSpecPtr(s);
  };
  struct Case {
    std::string name;
    worker::AppSpecPtr spec;
    std::string workerId;
    bool canDefer, want;
  };
  // The rows go from the general rule to the finer ones. A GUID is needed when it cannot be
  // deferred or when a worker is named, even without an AppSpec. Otherwise the mode decides:
  // static needs none even with both flags set, and for xdm-static, with parameters present in
  // both rows, the configure flag tips the result.
  const Case cases[] = {
      {"not deferred", nullptr, "", false, true},
      {"worker named", nullptr, "w1", true, true},
      {"no content", nullptr, "", true, false},
      {"brisca", spec(1, false, false), "", true, true},
      {"scrivel-brisca", spec(13, false, false), "", true, true},
      {"python-brisca", spec(15, false, false), "", true, true},
      {"static", spec(4, true, true), "", true, false},
      {"xdm-static with configured parameters", spec(3, true, true), "", true, true},
      {"xdm-static without", spec(3, true, false), "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestEnv env;
    env.AppSpec = c.spec;
    env.WorkerId = c.workerId;
    EXPECT_EQ(guidNeeded(env, c.canDefer), c.want);
  }
}

TEST(DockhandVersionTest, ParseUserAgent) {
  auto v = ParseUserAgent("  DockHand/1.2.3 ");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->isClient);
  // The version is compared as numbers, which also shows that the spaces around the text did not
  // reach the parser.
  EXPECT_EQ(v->version.Parts(), (std::vector<int64_t>{1, 2, 3}));
  auto browser = ParseUserAgent("Mozilla/5.0 (X11; Linux x86_64)");
  ASSERT_TRUE(browser);
  EXPECT_FALSE(browser->isClient);
  auto bad = ParseUserAgent("dockhand/one.two");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Unable to parse version: 'one.two'");
  // The version is read in lower case too; a text shorter than the prefix
  // is no client.
  auto shouted = ParseUserAgent("DOCKHAND/ONE");
  ASSERT_FALSE(shouted);
  EXPECT_EQ(shouted.error().Message(), "Unable to parse version: 'one'");
  // "dockhand" is one character short of the nine in the prefix, and " Dock" has four after
  // trimming. These must give a result that is no client, not a parse error.
  for (std::string_view text : {"", "dockhand", " Dock"}) {
    auto none = ParseUserAgent(text);
    ASSERT_TRUE(none) << text;
    EXPECT_FALSE(none->isClient) << text;
  }
}

TEST(DockhandVersionTest, ClientsOutsideTheLimitsAreRefused) {
  auto version = [](std::string_view s) { return util::NewVersion(s).value(); };
  // The limits are themselves allowed, as the rows for 0.8.15 and 1.2 show, while 1.2.1 is already
  // above 1.2. The browser row names the client later in its text, which does not make it one.
  Filter f = NewDockhandVersionFilter(version("0.8.15"), version("1.2"));
  struct Case {
    std::string agent, wantError;
  };
  const Case cases[] = {
      {" Dockhand/0.8.10 ", "Your dockhand version is lower than the minimum version allowed."},
      {"dockhand/1.2.1", "Your dockhand version exceeds the maximum version allowed."},
      {"dockhand/0.8.15", ""},
      {"dockhand/1.2", ""},
      {"Mozilla/5.0 dockhand/0.1", ""},
      {"dockhand/x", "Unable to parse version: 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    Exchange run;
    run.r.Header.Set("User-Agent", c.agent);
    run.go(f);
    // The next step must run exactly when no error is expected: a refusal that still let the
    // request through would fail here.
    EXPECT_EQ(run.nextRan, c.wantError.empty());
    if (!c.wantError.empty()) {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().Message(), c.wantError);
    }
  }
  // Two unset versions mean no limits. The agent is the malformed one refused above, and it passes
  // because it is not parsed at all.
  Exchange unlimited;
  unlimited.r.Header.Set("User-Agent", "dockhand/x");
  unlimited.go(NewDockhandVersionFilter({}, {}));
  EXPECT_TRUE(unlimited.nextRan);
}

TEST(ThumbnailTest, RefusedThumbnailsLookMissingExceptToAdministrators) {
  auto spec = std::make_shared<worker::AppSpec>();
  spec->Prefix = "/content/42";
  const Error other = errors::New("store is down");
  struct Case {
    std::string name;
    Status verdict;
    std::optional<std::string> role;  // none: anonymous
    int wantAPICode;                  // 0: no API error
    std::string wantMessage;          // "" with wantAPICode 0: allowed
  };
  // A refusal for lack of access is reworded by role: administrators get code 231, while viewers,
  // publishers, an empty role and anonymous callers get the message of a missing object. An
  // unknown role gives an error of its own, and a refusal for another reason comes back with its
  // own message.
  const Case cases[] = {
      {"allowed", Ok(), "viewer", 0, ""},
      {"viewer", Unexpected(ErrUnauthorizedAccess), "viewer", 4, "The requested object does not exist."},
      {"empty role is a viewer", Unexpected(ErrUnauthorizedAccess), "", 4, "The requested object does not exist."},
      {"publisher", Unexpected(ErrUnauthorizedAccess), "publisher", 4, "The requested object does not exist."},
      {"anonymous", Unexpected(ErrUnauthorizedAccess), std::nullopt, 4, "The requested object does not exist."},
      {"administrator", Unexpected(ErrUnauthorizedAccess), "administrator", 231, "No content."},
      {"unknown role", Unexpected(ErrUnauthorizedAccess), "wizard", 0, "Unrecognized auth role."},
      {"other refusal", Unexpected(other), "administrator", 0, "store is down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestEnv env;
    env.AppSpec = spec;
    // Without a role no user is set, which is how the anonymous row differs from the row with an
    // empty role.
    if (c.role) {
      store::UserRecord u;
      u.UserRole = *c.role;
      u.Confirmed = true;
      env.SetUser(u);
    }
    // Starts true so that the check below fails both when the authorizer is asked to enforce locks
    // and when it is not called at all.
    bool enforced = true;
    ContentAuthorize authorizer = [&](const store::UserRecord*, const worker::AppSpec&, bool enforceLocked) {
      enforced = enforceLocked;
      return c.verdict;
    };
    Status st = authorize(authorizer, NewRequest("GET", "/content/42/__thumbnail__"), env);
    EXPECT_FALSE(enforced);
    if (c.wantMessage.empty()) {
      EXPECT_TRUE(st);
      // An allowed row has no error, so the checks that read one must be skipped.
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.wantMessage);
    // As gives null when the error is not an ApiError, which is turned into 0 to match the table's
    // mark for a plain error.
    const auto* apiErr = errors::As<api::ApiError>(st.error());
    EXPECT_EQ(apiErr ? static_cast<int>(apiErr->Code) : 0, c.wantAPICode);
  }
  RequestEnv env;
  env.AppSpec = spec;
  // The path must be the prefix followed by exactly "/__thumbnail__", and an AppSpec must be
  // present: a longer path or an empty environment is not handled.
  EXPECT_TRUE(canHandle(NewRequest("GET", "/content/42/__thumbnail__"), env));
  EXPECT_FALSE(canHandle(NewRequest("GET", "/content/42/__thumbnail__/x"), env));
  EXPECT_FALSE(canHandle(NewRequest("GET", "/content/42/__thumbnail__"), RequestEnv{}));
  ResponseRecorder w;
  httpError(w, 404);
  EXPECT_EQ(w.Code(), 404);
  // The body is the status text with a newline after it, sent as plain text.
  EXPECT_EQ(w.Body(), "Not Found\n");
  EXPECT_EQ(w.Sent().Get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace halyard::services::filters
