/*
 * Checks how the server's public address is worked out, from the Server.Address setting or from a
 * request and its proxy headers, and how links are built on it. The code under test reads a shared
 * configuration, so the fixture publishes a known one before each test and puts the former one
 * back afterwards. A test that needs other settings publishes again before the calls that read
 * them. The wider tests run tables of cases, each under a SCOPED_TRACE that names the failing row,
 * and compare whole strings, so a missing or doubled slash counts as a failure.
 */
#include "locations/server_address.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "util/client_address.h"

namespace halyard::locations {
namespace {

class ServerAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before publish replaces it; the other way round, TearDown would put back the test's
    // own configuration.
    saved_ = config::Config();
    publish("https://h/", false, "/halyard");
  }
  void TearDown() override { config::SetConfig(saved_); }

  static void publish(const std::string& address, bool always, const std::string& dashboard) {
    // A new object is published whole each time instead of changing the current one, which saved_
    // may still point to. Settings not named here keep their defaults.
    auto c = std::make_shared<config::Configuration>();
    c->Server.Address = address;
    c->Server.AlwaysUseServerAddress = always;
    c->Server.DashboardPath = dashboard;
    config::SetConfig(c);
  }
  static ServerAddress address(const std::string& text) {
    auto u = config::ParseServerAddress(text);
    // An ASSERT cannot be used in a function that returns a value. The failure is recorded here,
    // and value_or then supplies an empty URL, so the test carries on without reading an absent
    // result.
    EXPECT_TRUE(u) << text;
    return ServerAddress(u.value_or(util::URL{}));
  }

  std::shared_ptr<const config::Configuration> saved_;
};

TEST_F(ServerAddressTest, FromTheSetting) {
  auto a = NewServerAddress();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->String(), "https://h/");

  // Without a scheme the text is refused, even though it names a host. The error puts the
  // setting's name in front of the parser's own message.
  publish("h.example", false, "/halyard");
  auto bad = NewServerAddress();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "Cannot parse Server.Address: server address must specify a URL containing protocol and host such as "
            "'https://halyard.example.com/'");
  publish("", false, "/halyard");
  EXPECT_EQ(NewServerAddress().error().Message(), "Cannot parse Server.Address: server address cannot be empty");
}

TEST_F(ServerAddressTest, FromTheRequestAndItsProxyHeaders) {
  struct Case {
    const char* name;
    IncomingRequest req;
    std::string want;
  };
  // Target and host are both strings, so swapping them would still compile; the order here must
  // follow the members of IncomingRequest.
  const auto req = [](std::string target, std::string host, bool tls, util::Header h) {
    return IncomingRequest{std::move(target), std::move(host), tls, std::move(h)};
  };
  // With the target /content/12/, a front proxy's URL ending in /prefix/content/12/ leaves
  // /prefix/ as the base, and its query and fragment are dropped. For ports, X-Forwarded-Port wins
  // over one in the host: h:8443 with 9443 gives h:9443. A port that is the scheme's default is
  // left out, 443 for https and 80 for http. Without X-Forwarded-Proto the scheme stays that of
  // the connection.
  const std::vector<Case> cases = {
      {"plain request", req("/content/12/?x=1", "h:3939", false, {}), "http://h:3939/"},
      {"over TLS", req("/", "h", true, {}), "https://h/"},
      {"front proxy with prefix",
       req("/content/12/", "internal:3939", false, {{"X-Hlx-Request", {"https://pub.example/prefix/content/12/?a=b#frag"}}}),
       "https://pub.example/prefix/"},
      {"front proxy without prefix",
       req("/content/12/", "internal:3939", false, {{"X-Hlx-Request", {"https://pub.example/content/12/"}}}),
       "https://pub.example/"},
      {"forwarded host with port",
       req("/", "internal:3939", false, {{"X-Forwarded-Host", {"h:8443"}}, {"X-Forwarded-Proto", {"https"}}}),
       "https://h:8443/"},
      {"forwarded default port",
       req("/", "internal:3939", false,
           {{"X-Forwarded-Host", {"h"}}, {"X-Forwarded-Port", {"443"}}, {"X-Forwarded-Proto", {"https"}}}),
       "https://h/"},
      {"forwarded port wins over the host's",
       req("/", "internal:3939", false, {{"X-Forwarded-Host", {"h:8443"}}, {"X-Forwarded-Port", {"9443"}}}),
       "http://h:9443/"},
      {"forwarded port alone replaces the listener's port",
       req("/", "h:3939", false, {{"X-Forwarded-Port", {"8080"}}}), "http://h:8080/"},
      {"forwarded default port alone", req("/", "h:3939", false, {{"X-Forwarded-Port", {"80"}}}), "http://h/"},
      {"bracketed IPv6 forwarded host",
       req("/", "internal", false, {{"X-Forwarded-Host", {"[2001:db8::1]:8443"}}}), "http://[2001:db8::1]:8443/"},
      {"bracketed IPv6 without port",
       req("/", "internal", false, {{"X-Forwarded-Host", {"[2001:db8::1]"}}, {"X-Forwarded-Port", {"81"}}}),
       "http://[2001:db8::1]:81/"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = NewServerAddressFromRequest(tc.req);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->String(), tc.want);
  }

  // An X-Hlx-Request that cannot be parsed fails the call; it does not fall back to the host "h".
  // The parser's message comes through without a prefix, unlike the one for the setting.
  auto bad = NewServerAddressFromRequest(req("/", "h", false, {{"X-Hlx-Request", {"http://h:port/"}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse \"http://h:port/\": invalid port \":port\" after host");
}

// A proxy that appends to a forwarded header puts its own value after any
// the client sent, on the same line or on a line of its own; one that
// replaces sends its value alone. The value read is the nearest proxy's.
TEST_F(ServerAddressTest, TheForwardedValueReadIsTheOneTheNearestProxyAdded) {
  struct Case {
    const char* name;
    util::Header header;
    std::string want;
  };
  // Each header is read on its own, so lists of different lengths still work: three hosts beside
  // two protocols give pub.example and https. Case and surrounding spaces do not matter: "http,
  // HTTPS" with "9000 , 443" gives https on its default port, which is then left out. An empty
  // last entry counts as no value and does not uncover the entry before it.
  const std::vector<Case> cases = {
      {"a proxy that replaces",
       {{"X-Forwarded-Host", {"pub.example"}}, {"X-Forwarded-Proto", {"https"}}, {"X-Forwarded-Port", {"8443"}}},
       "https://pub.example:8443/"},
      {"a proxy that appends to the client's values",
       {{"X-Forwarded-Host", {"evil.example:9000, pub.example"}},
        {"X-Forwarded-Proto", {"http, HTTPS"}},
        {"X-Forwarded-Port", {"9000 , 443"}}},
       "https://pub.example/"},
      {"a proxy that appends a line of its own",
       {{"X-Forwarded-Host", {"evil.example", "pub.example:8443"}}, {"X-Forwarded-Proto", {"http", "https"}}},
       "https://pub.example:8443/"},
      {"proxies in a row, the nearest last",
       {{"X-Forwarded-Host", {"evil.example, outer.example, pub.example"}}, {"X-Forwarded-Proto", {"https, https"}}},
       "https://pub.example/"},
      {"a proxy that appends an empty value leaves the request's host",
       {{"X-Forwarded-Host", {"evil.example, "}}}, "http://internal:3939/"},
      {"a proxy's own X-HLX-Request after the client's",
       {{"X-Hlx-Request", {"https://evil.example/content/12/", "https://pub.example/p/content/12/"}}},
       "https://pub.example/p/"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = NewServerAddressFromRequest(IncomingRequest{"/content/12/", "internal:3939", false, tc.header});
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->String(), tc.want);
  }
}

TEST_F(ServerAddressTest, ConfiguredAddressCanAlwaysWin) {
  // The flag makes the setting win over X-Forwarded-Host. The base is given without a closing
  // slash and gains one.
  publish("https://pub.example/base", true, "/halyard");
  IncomingRequest r{"/", "internal:3939", false, {{"X-Forwarded-Host", {"other"}}}};
  auto a = NewServerAddressFromRequest(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->String(), "https://pub.example/base/");
}

TEST_F(ServerAddressTest, ContentIsToldTheVisitorsAddressByAFrontProxyOnlyOrTheServerItself) {
  // The list of front proxies lives outside the fixture, so TearDown does not reset it. A
  // destructor clears it even when an ASSERT leaves the test early.
  struct FrontProxiesCleared {
    ~FrontProxiesCleared() { (void)util::SetFrontProxies({}); }
  } cleared;
  ASSERT_TRUE(util::SetFrontProxies({"10.0.0.5"}));
  const util::Header forwarded = {{"X-Forwarded-Host", {"evil.example, pub.example:8443"}},
                                  {"X-Forwarded-Proto", {"http, https"}}};
  const util::Header forged = {{"X-Forwarded-Host", {"evil.example"}}, {"X-Forwarded-Proto", {"https"}},
                               {"X-Hlx-Request", {"https://evil.example/content/1/"}}};
  struct Case {
    const char* name;
    std::string peer;
    bool tls;
    util::Header header;
    bool always;
    std::string wantHost, wantScheme;
    bool wantFromFrontProxy = false;
  };
  // The last flag tells who the peer is, not whether its headers were used: it is true for a
  // listed proxy that sent none. A scheme such as gopher is passed over for the connection's own.
  // For an unlisted peer the host comes from the request and the scheme from the TLS flag,
  // whatever the headers say.
  const std::vector<Case> cases = {
      {"a listed proxy's values, the right-most of each list", "10.0.0.5:40000", false, forwarded, false,
       "pub.example:8443", "https", true},
      {"a listed proxy that sends none", "10.0.0.5:40000", true, {}, false, "internal:3939", "https", true},
      {"a listed proxy's scheme that is no web scheme", "10.0.0.5:40000", false,
       {{"X-Forwarded-Proto", {"gopher"}}}, false, "internal:3939", "http", true},
      {"a client's own values", "192.0.2.7:40000", false, forged, false, "internal:3939", "http"},
      {"a client's own over TLS", "192.0.2.7:40000", true, forged, false, "internal:3939", "https"},
      {"the Unix listener, not listed", "@", false, forged, false, "internal:3939", "http"},
      {"Server.Address when it always wins", "192.0.2.7:40000", false, forged, true, "pub.example", "https"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    publish("https://pub.example/base/", tc.always, "/halyard");
    // Made anew for each row and declared before v, so that it outlives v.
    std::string room;
    const Visitor v = VisitorOf("/content/1/", "internal:3939", tc.tls, tc.peer, tc.header, room);
    EXPECT_EQ(v.Host, tc.wantHost);
    EXPECT_EQ(v.Scheme, tc.wantScheme);
    EXPECT_EQ(v.FromFrontProxy, tc.wantFromFrontProxy);
  }
}

TEST_F(ServerAddressTest, LinksAreJoinedCleanedAndQueried) {
  ServerAddress prefixed = address("https://h/prefix/");
  EXPECT_EQ(prefixed.AddPath("/content/5/"), "https://h/prefix/content/5/");
  EXPECT_EQ(prefixed.AddPath("/a/../b"), "https://h/prefix/b");
  EXPECT_EQ(prefixed.AddPath("/a b"), "https://h/prefix/a%20b");
  ServerAddress root = address("https://h/");
  EXPECT_EQ(root.Login({{"next", {"/x"}}}), "https://h/__login__?next=%2Fx");
  // Keys come out sorted, while the values of one key keep their order: b=2 given before a=1,3
  // ends up after them.
  EXPECT_EQ(root.AddPathArgs("/p", {{"b", {"2"}}, {"a", {"1", "3"}}}), "https://h/p?a=1&a=3&b=2");
  EXPECT_EQ(root.GetVariantConfigurePath(7, "abc"), "https://h/__configure__/7/abc/");
}

TEST_F(ServerAddressTest, DashboardLinksPutTheRouteAfterTheFragment) {
  ServerAddress root = address("https://h/");
  EXPECT_EQ(root.Dashboard("apps/12"), "https://h/halyard/#/apps/12");
  EXPECT_EQ(root.DashboardLogin(), "https://h/halyard/#/login");
  EXPECT_EQ(root.Dashboard("apps/12", {{"tab", {"logs"}}}), "https://h/halyard/#/apps/12?tab=logs");
  ServerAddress prefixed = address("https://h/prefix/");
  // The route is cleaned before it goes after the fragment, so /apps/../x/ becomes /x/. A leading
  // slash is optional and is not doubled.
  EXPECT_EQ(prefixed.Dashboard("/apps/../x/"), "https://h/prefix/halyard/#/x/");
  // Gives the path without the host and also without the address's own /prefix.
  EXPECT_EQ(prefixed.DashboardPath("apps/12"), "/halyard/#/apps/12");

  publish("https://h/", false, "/dash");
  // root was built before this publish, yet its link has /dash: the dashboard path is read at each
  // call and not kept in the address.
  EXPECT_EQ(root.DashboardLogin(), "https://h/dash/#/login");
}

TEST_F(ServerAddressTest, HostnameAndPort) {
  EXPECT_EQ(address("https://h/").Port(), "443");
  EXPECT_EQ(address("http://h/").Port(), "80");
  EXPECT_EQ(address("http://h:8080/").Port(), "8080");
  // With no port in the URL, the scheme's default is given for http and https; ftp gets an empty
  // string.
  EXPECT_EQ(address("ftp://h/").Port(), "");
  // The brackets are dropped here, though String() keeps them, so a caller that joins this with a
  // port must put them back.
  EXPECT_EQ(address("http://[::1]:8080/").Hostname(), "::1");
  EXPECT_EQ(address("http://h:8080/").Hostname(), "h");
}

TEST(CleanPathTest, KeepsTheTrailingSlash) {
  EXPECT_EQ(cleanPath("/a//b/"), "/a/b/");
  // The closing slash is kept only if the input ends in one; here it ends in "..", which removes b
  // and leaves /a. In the next case a ".." at the root has nothing to remove and is dropped.
  EXPECT_EQ(cleanPath("/a/./b/.."), "/a");
  EXPECT_EQ(cleanPath("/../x/"), "/x/");
  EXPECT_EQ(cleanPath("/"), "/");
}

}  // namespace
}  // namespace halyard::locations
