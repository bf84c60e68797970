/*
 * Runs directors over made-up outgoing requests and checks what they change: the URL's path,
 * scheme and host, the request's Host and the headers that content receives. Most tests take a
 * request from Fixture::request, add headers a client might forge, call the director on it and
 * read the request back, since a director edits its argument in place. Directors come from
 * NewDirector, or from a ContentDirector built directly over the caller's texts, and several tests
 * hold both forms to the same result. The base URL and slash-joining helpers are checked on their
 * own, without a request.
 */
#include "proxy/director.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zqlog/debug_logger.h"
#include "zqlog/test_support.h"

namespace halyard::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The logger writes into out, so a test can read the log as text. Members are initialised in
// declaration order, so out must stay above logger.
struct Fixture {
  std::shared_ptr<zqlog::testing::MemoryWriter> out = std::make_shared<zqlog::testing::MemoryWriter>();
  std::shared_ptr<zqlog::LoggerImpl> logger = zqlog::testing::NewTestLogger(out);

  // The trailing arguments default to empty, so a test passes only the values it is about. The
  // secret's header name goes in as capitals while the tests look it up in mixed case, so the
  // result must not depend on the case given here.
  Director make(std::string prefix, std::string secret = "", std::string creds = "", std::string token = "",
                std::string serverAddress = "") {
    // This URL is gone once make returns, while the Director runs later, so the Director must not
    // lean on this local.
    auto target = util::ParseURL("http://127.0.0.1:5000/");
    return NewDirector(logger, nullptr, std::move(prefix), *target, "HALYARD-SHARED-SECRET", std::move(secret),
                       "Kelbrook-Halyard-Credentials", std::move(creds), std::move(token), serverAddress);
  }
  static OutgoingRequest request(std::string_view target) {
    OutgoingRequest r;
    r.Method = "GET";
    // The parse result is used unchecked, so target must be a valid request URI.
    r.URL = *util::ParseRequestURI(target);
    // A non-empty Host lets a test see that the director clears it.
    r.Host = "public.example";
    r.Header.Add("User-Agent", "browser");
    return r;
  }
};

// The prefix must end at a segment border: /content/42 matches /content/42/plot.png but not
// /content/420/x. A path without the prefix goes on unchanged and leaves a warning. Every _w_
// segment is dropped, not just the first, so /content/42/_w_a/x/_w_b/y becomes /x/y, and a path
// with nothing left becomes "/".
TEST(DirectorTest, PathLosesPrefixAndWorkerSegments) {
  struct Case {
    std::string in;
    std::string want;
    bool warns;
  } cases[] = {
      {"/content/42/plot.png?a=1", "/plot.png", false},
      {"/content/42", "/", false},
      {"/content/42/", "/", false},
      {"/content/42/_w_abc123/data", "/data", false},
      {"/content/42/_w_a/x/_w_b/y", "/x/y", false},
      {"/content/42/_w_abc", "/", false},
      {"/content/420/x", "/content/420/x", true},
      {"/other/x", "/other/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Fixture f;
    auto r = Fixture::request(c.in);
    f.make("/content/42")(r);
    EXPECT_EQ(r.URL.Path, c.want);
    EXPECT_EQ(r.URL.Scheme, "http");
    EXPECT_EQ(r.URL.Host, "127.0.0.1:5000");
    EXPECT_EQ(r.Host, "");
    // Only the first case carries a query; it has to survive the path rewrite.
    if (c.in.find('?') != std::string::npos) {
      EXPECT_EQ(r.URL.RawQuery, "a=1");
    }
    if (c.warns) {
      // The warning quotes the path as it came in, next to the prefix it was compared with.
      EXPECT_THAT(f.out->Text(), HasSubstr("Path to be proxied (" + c.in + ") was missing prefix (/content/42)"));
    } else {
      // A path that matches must log nothing at all, so any stray message fails the case.
      EXPECT_EQ(f.out->Text(), "");
    }
  }
}

TEST(DirectorTest, BaseURLAndJoining) {
  struct {
    std::string address, prefix, want;
  } bases[] = {
      {"", "/content/42/", "/content/42/"},
      {"https://h.example/a/", "/content/42/", "https://h.example/a/content/42"},
      {"https://h.example", "/content/42/", "https://h.example/content/42"},
      {"http://h.example:8080/x?q=1", "/content/42", "http://h.example:8080/x/content/42?q=1"},
      {"http://[::1", "/p/", "/p/"},
  };
  for (const auto& b : bases) {
    SCOPED_TRACE(b.address);
    EXPECT_EQ(determineBaseURL(b.address, b.prefix), b.want);
  }
  // Exactly one slash must stand at the joint whether neither, one or both sides bring one; two
  // empty strings still give "/".
  struct {
    std::string a, b, want;
  } joins[] = {{"/", "/x", "/x"}, {"/a", "x", "/a/x"}, {"/a/", "x", "/a/x"}, {"/a", "/x", "/a/x"}, {"", "", "/"}};
  for (const auto& j : joins) {
    SCOPED_TRACE(j.a + "|" + j.b);
    EXPECT_EQ(singleJoiningSlash(j.a, j.b), j.want);
  }
}

TEST(DirectorTest, ForgedContentHeadersAreReplacedByTheServersValues) {
  Fixture f;
  auto r = Fixture::request("/content/42/x");
  // Every bound name is forged, including those this director has no value for, so the test shows
  // removal as well as replacement.
  for (auto name : kContentBoundHeaders) r.Header.Add(name, "forged");
  // Added as "URL" but read back below as "Url": both spellings must land on one field.
  r.Header.Add("Kelbrook-Halyard-App-Base-URL", "https://outer.example/");
  f.make("/content/42/", "secret", "{\"user\":\"ann\"}", "tok", "https://h.example/")(r);
  // ElementsAre with one value also proves that the forged value was not kept beside the real one.
  EXPECT_THAT(r.Header.Values("Halyard-Shared-Secret"), ElementsAre("secret"));
  EXPECT_THAT(r.Header.Values("Kelbrook-Halyard-Credentials"), ElementsAre("{\"user\":\"ann\"}"));
  EXPECT_THAT(r.Header.Values("Orvane-Halyard-User-Session-Token"), ElementsAre("tok"));
  EXPECT_THAT(r.Header.Values("Brisca-Shared-Secret"), IsEmpty());
  EXPECT_THAT(r.Header.Values("Pipewright-Shared-Secret"), IsEmpty());
  EXPECT_THAT(r.Header.Values("Brisca-Server-Credentials"), IsEmpty());
  // The base URL keeps an outer proxy's value first.
  EXPECT_THAT(r.Header.Values("Kelbrook-Halyard-App-Base-Url"),
              ElementsAre("https://outer.example/", "https://h.example/content/42"));
  EXPECT_THAT(r.Header.Values("User-Agent"), ElementsAre("browser"));
}

TEST(DirectorTest, EmptyValuesSendNoHeaderAndForgedOnesStillGo) {
  Fixture f;
  auto r = Fixture::request("/content/42/x");
  r.Header.Del("User-Agent");
  r.Header.Add("Halyard-Shared-Secret", "forged");
  r.Header.Add("Kelbrook-Halyard-Credentials", "forged");
  r.Header.Add("Orvane-Halyard-User-Session-Token", "forged");
  // Secret, credentials and token are all empty here. The forged fields must still be deleted, or
  // content would take the client's values for the server's.
  f.make("/content/42/")(r);
  EXPECT_FALSE(r.Header.Has("Halyard-Shared-Secret"));
  EXPECT_FALSE(r.Header.Has("Kelbrook-Halyard-Credentials"));
  EXPECT_FALSE(r.Header.Has("Orvane-Halyard-User-Session-Token"));
  // Without a server address the base URL is the bare prefix, its trailing slash kept.
  EXPECT_THAT(r.Header.Values("Kelbrook-Halyard-App-Base-Url"), ElementsAre("/content/42/"));
  // One empty value: the transport then sends no User-Agent at all.
  EXPECT_THAT(r.Header.Values("User-Agent"), ElementsAre(""));
}

TEST(DirectorTest, ADirectorOfViewsEditsAsOneThatKeepsItsTexts) {
  Fixture f;
  // A fresh request for each run, because a director changes the one it is given.
  auto incoming = [] {
    auto r = Fixture::request("/content/42/_w_a/x?q=1");
    r.Header.Add("Cookie", "a=1");
    r.Header.Add("Halyard-Shared-Secret", "forged");
    r.Header.Add("Pipewright-Shared-Secret", "forged");
    r.Header.Add("Kelbrook-Halyard-App-Base-Url", "https://outer.example/");
    return r;
  };
  auto target = std::make_shared<const util::URL>(*util::ParseURL("http://127.0.0.1:5000/"));
  // Made and copied elsewhere: the copy still reads texts that are gone.
  auto kept = [&] {
    // These strings end with the lambda, so the Director returned from it has to hold texts of its
    // own.
    std::string prefix = "/content/42", secret = "s3", creds = "{\"user\":\"ann\"}", token = "tok";
    const ContentDirector d(f.logger, nullptr, prefix, target, "PIPEWRIGHT-SHARED-SECRET", secret,
                            "Kelbrook-Halyard-Credentials", creds, token, "https://h.example/");
    return Director(d);
  }();
  for (std::string_view secretName : {"Pipewright-Shared-Secret", "Halyard-Shared-Secret"}) {
    SCOPED_TRACE(secretName);
    const std::string address = "https://h.example/";
    const ContentDirector viewed(
        f.logger, nullptr, target,
        secretName == "Halyard-Shared-Secret" ? util::HeaderName("Halyard-Shared-Secret")
                                              : util::HeaderName("Pipewright-Shared-Secret"),
        "Kelbrook-Halyard-Credentials",
        {"/content/42", "s3", "{\"user\":\"ann\"}", "tok", RecentBaseURL(address, "/content/42")});
    auto a = incoming();
    viewed(a);
    // kept was built for the Pipewright name only, so the comparison of the two forms makes sense
    // just in this pass; the checks below hold for both names.
    if (secretName == "Pipewright-Shared-Secret") {
      auto b = incoming();
      kept(b);
      EXPECT_EQ(a.URL.String(), b.URL.String());
      // Compares the whole header, so a forged field that only one form removes would show up
      // here.
      EXPECT_EQ(a.Header, b.Header);
    }
    EXPECT_EQ(a.URL.String(), "http://127.0.0.1:5000/x?q=1");
    EXPECT_THAT(a.Header.Values(util::HeaderName(secretName)), ElementsAre("s3"));
    EXPECT_THAT(a.Header.Values("Kelbrook-Halyard-App-Base-Url"),
                ElementsAre("https://outer.example/", "https://h.example/content/42"));
  }
}

TEST(DirectorTest, TheVisitorsHostAndSchemeReplaceAnyTheClientSent) {
  Fixture f;
  auto target = std::make_shared<const util::URL>(*util::ParseURL("http://127.0.0.1:5000/"));
  // One that keeps its own texts, made where the visitor's are gone.
  const Director kept = [&] {
    // The visitor's host and scheme end with this lambda too, before kept is first called.
    std::string host = "pub.example:8443", scheme = "https";
    return NewDirector(f.logger, nullptr, "/content/42", *target, "HALYARD-SHARED-SECRET", "s3",
                       "Kelbrook-Halyard-Credentials", "", "", "", Forwarded{host, scheme});
  }();
  for (bool forged : {false, true}) {
    SCOPED_TRACE(forged);
    auto r = Fixture::request("/content/42/x");
    if (forged) {
      r.Header.Add("X-Forwarded-Host", "evil.example");
      r.Header.Add("x-forwarded-proto", "gopher");
      // The port is expected to vanish rather than be replaced: 8443 already travels inside the
      // host value.
      r.Header.Add("X-Forwarded-Port", "9999");
    }
    // Copied after the forging and before any director runs, so both forms start from the same
    // request.
    auto o = r;
    const ContentDirector d(f.logger, nullptr, target, "Halyard-Shared-Secret", "Kelbrook-Halyard-Credentials",
                            {"/content/42", "s3", "", "", "/content/42", "pub.example:8443", "https"});
    d(r);
    kept(o);
    for (const OutgoingRequest* out : {&r, &o}) {
      EXPECT_THAT(out->Header.Values("X-Forwarded-Host"), ElementsAre("pub.example:8443"));
      EXPECT_THAT(out->Header.Values("X-Forwarded-Proto"), ElementsAre("https"));
      EXPECT_THAT(out->Header.Values("X-Forwarded-Port"), ElementsAre());
    }
  }
  // Without a visitor's address the client's values go on, as before.
  auto r = Fixture::request("/content/42/x");
  r.Header.Add("X-Forwarded-Host", "outer.example");
  // The initialiser stops after the base URL, which leaves the visitor's host and scheme at their
  // defaults.
  const ContentDirector d(f.logger, nullptr, target, "Halyard-Shared-Secret", "Kelbrook-Halyard-Credentials",
                          {"/content/42", "s3", "", "", "/content/42"});
  d(r);
  EXPECT_THAT(r.Header.Values("X-Forwarded-Host"), ElementsAre("outer.example"));
}

// X-HLX-Request and Forwarded tell the visitor's address as a front proxy
// saw it: only a front proxy's reach content, through either director
// form, and in any case of their names.
TEST(DirectorTest, TheVisitorsOwnForwardedAddressReachesContentOnlyFromAFrontProxy) {
  Fixture f;
  auto target = std::make_shared<const util::URL>(*util::ParseURL("http://127.0.0.1:5000/"));
  for (bool fromFrontProxy : {false, true}) {
    SCOPED_TRACE(fromFrontProxy);
    auto r = Fixture::request("/content/42/x");
    // The value names another host than the director's own, so a kept value can be told from a
    // rewritten one.
    r.Header.Add("X-Hlx-Request", "https://evil.example/content/42/x");
    r.Header.Add("forwarded", "host=evil.example;proto=https");
    // Taken before d edits r, so that named gets the untouched fields as well.
    auto o = r;
    const ContentDirector d(f.logger, nullptr, target, "Halyard-Shared-Secret", "Kelbrook-Halyard-Credentials",
                            {"/content/42", "s3", "", "", "/content/42", "pub.example", "https", AllowFields::kAll,
                             fromFrontProxy});
    d(r);
    const Director named = NewDirector(f.logger, nullptr, "/content/42", *target, "HALYARD-SHARED-SECRET", "s3",
                                       "Kelbrook-Halyard-Credentials", "", "", "",
                                       Forwarded{"pub.example", "https", fromFrontProxy});
    named(o);
    for (const OutgoingRequest* out : {&r, &o}) {
      if (fromFrontProxy) {
        EXPECT_THAT(out->Header.Values("X-Hlx-Request"), ElementsAre("https://evil.example/content/42/x"));
        EXPECT_THAT(out->Header.Values("Forwarded"), ElementsAre("host=evil.example;proto=https"));
      } else {
        EXPECT_THAT(out->Header.Values("X-Hlx-Request"), ElementsAre());
        EXPECT_THAT(out->Header.Values("Forwarded"), ElementsAre());
      }
      // X-Forwarded-Host comes from the director in both passes; a front proxy's word changes only
      // whether the other two fields stay.
      EXPECT_THAT(out->Header.Values("X-Forwarded-Host"), ElementsAre("pub.example"));
    }
  }
}

TEST(DirectorTest, RecentBaseURLsAnswerForTheirOwnServerAddress) {
  // More contents than are kept, and one prefix under two addresses.
  for (int round = 0; round < 3; round++) {
    // Six prefixes under three addresses make 18 pairs a round. The later rounds ask for each pair
    // again after the others have been asked for.
    for (int i = 0; i < 6; i++) {
      const std::string prefix = "/content/" + std::to_string(i) + "/";
      for (std::string_view address : {"https://a.example/", "http://b.example:81/base", ""}) {
        SCOPED_TRACE(prefix + " at " + std::string(address));
        // determineBaseURL is the reference: a remembered answer must equal the computed one, so
        // an entry found by prefix alone would fail as soon as the address changes.
        EXPECT_EQ(RecentBaseURL(address, prefix), determineBaseURL(address, prefix));
      }
    }
  }
}

}  // namespace
}  // namespace halyard::proxy
