/*
 * Checks the paging links as a client would see them, by comparing the complete JSON of the paging
 * record, and checks ServerUrl and single links directly. The helper address turns text into a
 * server address and show makes a nullable string comparable. Because whole texts are compared, a
 * change in member order, query order or escaping fails these tests.
 */
#include "api/apipaging/paging_links.h"

#include <gtest/gtest.h>

#include "util/url.h"

namespace halyard::api::apipaging {
namespace {

using store::paging::Cursor;
using store::paging::Cursors;

// A text that does not parse is recorded as a failure, and an empty URL is used in its place so
// that the test can go on without reading a missing result.
locations::ServerAddress address(const std::string& text) {
  auto u = util::ParseURL(text);
  EXPECT_TRUE(u) << text;
  return locations::ServerAddress(u ? *u : util::URL{});
}

std::string show(const apitypes::NullString& s) { return s.Valid ? s.String : "null"; }

TEST(PagingLinks, FollowTheCursorsWithTheQueryInByteOrder) {
  struct Case {
    std::string name;
    std::string server;
    std::string endpoint;
    Filter filter;
    bool asc;
    Cursors cursors;
    std::string json;
  } cases[] = {
      {"no page either way", "https://h.example/", "usage", {}, true, {}, R"({"cursors":{"previous":null,"next":null},"first":null,"previous":null,"next":null,"last":null})"},
      {"previous only",
       "https://h.example/",
       "usage",
       {},
       true,
       {Cursor{7, true}, Cursor{}},
       R"({"cursors":{"previous":"7","next":null},)"
       R"("first":"https://h.example/__api__/v1/usage?asc_order=true\u0026first=true\u0026limit=20",)"
       R"("previous":"https://h.example/__api__/v1/usage?asc_order=true\u0026limit=20\u0026previous=7",)"
       R"("next":null,"last":null})"},
      {"audit log, next only, descending",
       "https://h.example",
       "/audit_logs/",
       {},
       false,
       {Cursor{}, Cursor{42, true}},
       R"({"cursors":{"previous":null,"next":"42"},"first":null,"previous":null,)"
       R"("next":"https://h.example/__api__/v1/audit_logs?ascOrder=false\u0026limit=20\u0026next=42",)"
       R"("last":"https://h.example/__api__/v1/audit_logs?ascOrder=false\u0026last=true\u0026limit=20"})"},
      // The address holds the audit-log name; the endpoint decides.
      {"address naming audit_logs",
       "https://h.example/audit_logs/",
       "usage",
       {},
       true,
       {Cursor{}, Cursor{3, true}},
       R"({"cursors":{"previous":null,"next":"3"},"first":null,"previous":null,)"
       R"("next":"https://h.example/audit_logs/__api__/v1/usage?asc_order=true\u0026limit=20\u0026next=3",)"
       R"("last":"https://h.example/audit_logs/__api__/v1/usage?asc_order=true\u0026last=true\u0026limit=20"})"},
      {"filters carried, twice when given twice",
       "http://h:3939/",
       "usage",
       {{"content_guid", {"a b", "c&d"}}, {"limit", {"5"}}},
       true,
       {Cursor{}, Cursor{9, true}},
       R"({"cursors":{"previous":null,"next":"9"},"first":null,"previous":null,)"
       R"("next":"http://h:3939/__api__/v1/usage?asc_order=true\u0026content_guid=a+b\u0026content_guid=c%26d\u0026limit=5\u0026limit=20\u0026next=9",)"
       R"("last":"http://h:3939/__api__/v1/usage?asc_order=true\u0026content_guid=a+b\u0026content_guid=c%26d\u0026last=true\u0026limit=5\u0026limit=20"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = GenerateInfoWithFilter(address(c.server), "/__api__/v1", c.endpoint, c.filter, 20, c.asc, c.cursors);
    // ASSERT stops the test here, since the next line reads the result and needs it to be present.
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->MarshalJSON(), c.json);
  }
}

TEST(PagingLinks, ServerUrlNormalisesSlashesAndRefusesBlanks) {
  // want holds either the URL or the error message. The rows vary slashes at each joint and expect
  // the same URL, while the slash inside "a/b" stays. The last row leaves all three parts blank
  // and expects the server error, which fixes the order of the checks.
  struct Case {
    std::string server, prefix, endpoint, want;
  } cases[] = {
      {"https://h.example/", "/__api__/v1", "audit_logs", "https://h.example/__api__/v1/audit_logs"},
      {"https://h.example", "__api__/v1", "/audit_logs/", "https://h.example/__api__/v1/audit_logs"},
      {"https://h.example/", "/__api__/v1/", "audit_logs", "https://h.example/__api__/v1/audit_logs"},
      {"https://h.example/rsc/", "/__api__/v1", "a/b", "https://h.example/rsc/__api__/v1/a/b"},
      {"", "/__api__/v1", "audit_logs", "apicontext.Server is blank"},
      {"https://h.example/", "", "audit_logs", "apiPrefix cannot be blank"},
      {"https://h.example/", "/__api__/v1", "", "endpoint cannot be blank"},
      {"", "", "", "apicontext.Server is blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + c.prefix + " " + c.endpoint);
    // The blank server is a default ServerAddress, so the blank rows do not depend on how an empty
    // text parses.
    const locations::ServerAddress a = c.server.empty() ? locations::ServerAddress() : address(c.server);
    auto url = ServerUrl(a, c.prefix, c.endpoint);
    EXPECT_EQ(url ? *url : url.error().Message(), c.want);
  }
  // A ServerUrl failure must come out of the outer function with its message unchanged.
  auto none = GenerateInfoWithFilter(locations::ServerAddress(), "/__api__/v1", "audit_logs", {}, 20, true, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "apicontext.Server is blank");
}

TEST(PagingLinks, ALinkWithoutTypeOrWithAnUnparsableUrlIsNull) {
  // The base link has no type. Disabling First, or giving Next an invalid cursor, must leave it
  // that way, even though the cursor carries the value 5.
  const Link link("https://h.example/__api__/v1/usage", "asc_order", {}, 20, true);
  EXPECT_EQ(show(link.GenerateLink()), "null");
  EXPECT_EQ(show(link.First(false).GenerateLink()), "null");
  EXPECT_EQ(show(link.Next(Cursor{5, false}).GenerateLink()), "null");
  // This link does have a type, so the null can come only from the URL, whose port is not a
  // number.
  EXPECT_EQ(show(Link("http://h:bad port/", "asc_order", {}, 20, true).First(true).GenerateLink()), "null");
}

}  // namespace
}  // namespace halyard::api::apipaging
