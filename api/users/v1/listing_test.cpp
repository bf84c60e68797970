/*
 * Exercises the user listing, its CSV export and the directory search through HTTP requests to a
 * served store, then calls mergeUsers directly for the merge rules. A test creates its people
 * first, sets the configuration, serves the endpoints and sends requests as one of those people.
 * The replies come back flattened into one struct, so that a table row can compare status, API
 * code and content. The search fixture builds on the listing fixture and adds a crypter and a fake
 * directory whose hits the test sets.
 */
#include "api/users/v1/listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/apitypes/paging.h"
#include "api/router/testing/endpoint_fixture.h"
#include "api/users/v1/provider_testing.h"
#include "api/users/v1/user_dto.h"
#include "keysmith/crypt/crypter.h"
#include "store/users.h"
#include "util/nlohmann_json.h"

namespace halyard::api::users::v1 {
namespace {

using auth::authcontext::ScoredUser;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// One reply, taken apart for comparison. code stays 0 and error empty unless the body is a JSON
// object with a "code" member, so a successful row can expect code 0.
struct answer {
  int status = 0;
  int code = 0;
  std::string error;
  std::map<std::string, std::string> headers;
  std::string body;
  nlohmann::json json;
};

class ListUsersTest : public router::testing::EndpointTest {
 protected:
  // A null caller sends no X-Test-User header, which makes the request anonymous. headers is a
  // copy, so adding the caller does not change the argument of the test.
  answer Get(const store::UserRecord* caller, const std::string& path, std::vector<std::string> headers = {}) {
    if (caller) headers.push_back("X-Test-User: " + std::to_string(caller->Id));
    auto r = server_->Do("GET", "/__api__/v1" + path, "", headers);
    answer a;
    a.status = r.status;
    a.headers = r.headers;
    a.body = r.body;
    // Parsing with exceptions off turns a CSV body into a discarded value instead of throwing.
    // is_object() is then false and the raw text stays available in body.
    a.json = nlohmann::json::parse(r.body, nullptr, false);
    if (a.json.is_object() && a.json.contains("code")) {
      a.code = a.json["code"].get<int>();
      a.error = a.json["error"].get<std::string>();
    }
    return a;
  }
  // A confirmed user with names and an address.
  store::UserRecord Person(const std::string& name, const std::string& role, const std::string& first = "") {
    // The names and the address are written in a second step, over the record that Confirmed made.
    // The returned copy carries them too, so tests can compare against its Guid and Id.
    store::UserRecord u = Confirmed(name, role);
    u.FirstName = first.empty() ? name : first;
    u.Email = name + "@example.com";
    // An EXPECT rather than an ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(store::UpdateUserRecord(*store_, u));
    return u;
  }
  // Keeps the order of the page, so comparing the result also checks the sorting.
  static std::vector<std::string> Usernames(const nlohmann::json& page) {
    std::vector<std::string> out;
    for (const auto& u : page["results"]) out.push_back(u["username"].get<std::string>());
    return out;
  }
};

// The first names a, l, p, v and w fix the expected order. vic (v) comes before val (w), which
// sorting by username would turn round.
TEST_P(ListUsersTest, ParametersAndFiltersSelectTheUsersOrAreRefusedWithTheirCodes) {
  store::UserRecord admin = Person("ann", "administrator", "a");
  Person("pat", "publisher", "p");
  Person("vic", "viewer", "v");
  Person("val", "viewer", "w");
  store::UserRecord locked = Person("lou", "publisher", "l");
  // The lock is set through the store before serving, since lou has to be the one match for
  // account_status=locked.
  ASSERT_TRUE(store::ChangeUserLock(*store_, locked.Id, true));
  Serve();
  // With five users, page_size=2 and page_number=3 skip four and leave val alone. total counts the
  // matches before paging: prefix=v with page_number=2 returns no users but still a total of 2.
  // %7C is an encoded "|", which separates alternatives inside one user_role value. Rows that are
  // refused list no users and leave total at -1, which is not compared.
  struct Case {
    std::string query;
    int status, code;
    std::vector<std::string> users;
    int total = -1;
  } cases[] = {
      {"", 200, 0, {"ann", "lou", "pat", "vic", "val"}, 5},
      {"?asc_order=false&page_size=2", 200, 0, {"val", "vic"}, 5},
      {"?page_size=2&page_number=3", 200, 0, {"val"}, 5},
      {"?page_size=500", 200, 0, {"ann", "lou", "pat", "vic", "val"}, 5},
      {"?page_size=501", 400, 25, {}},
      {"?page_size=0", 400, 25, {}},
      {"?page_number=0", 400, 25, {}},
      {"?asc_order=maybe", 400, 25, {}},
      {"?user_role=viewer%7Cpublisher", 200, 0, {"lou", "pat", "vic", "val"}, 4},
      {"?user_role=viewer&user_role=administrator", 200, 0, {"ann", "vic", "val"}, 3},
      {"?filter=user_role:administrator:publisher&account_status=locked", 200, 0, {"lou"}, 1},
      {"?account_status=locked", 200, 0, {"lou"}, 1},
      {"?user_role=owner", 400, 112, {}},
      {"?filter=user_role:viewer&user_role=owner", 400, 112, {}},
      {"?account_status=active", 400, 115, {}},
      {"?filter=email:x", 400, 11, {}},
      {"?filter=user_role", 400, 32, {}},
      {"?prefix=v", 200, 0, {"vic", "val"}, 2},
      {"?prefix=v&page_number=2", 200, 0, {}, 2},
      {"?prefix=v&user_role=administrator", 200, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    answer a = Get(&admin, "/users" + c.query);
    // Fatal, because the lines below read members that a reply with another status may lack. It
    // ends the whole test, so later rows do not run after a failure here.
    ASSERT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code, c.code);
    // An error body has no results or total to compare.
    if (c.status != 200) continue;
    EXPECT_EQ(Usernames(a.json), c.users);
    EXPECT_EQ(a.json["total"], c.total);
  }
  // The requested page number is echoed even though that page is empty.
  answer later = Get(&admin, "/users?prefix=v&page_number=2");
  EXPECT_EQ(later.json["current_page"], 2);
}

// The same three people are listed to a publisher with hiding on and off, and to an administrator
// with hiding on. Keys of others stay hidden from the publisher in both settings, while the
// addresses follow the setting. One's own record is shown in full.
TEST_P(ListUsersTest, OtherPeoplesKeysAndHiddenAddressesStayWithAdministrators) {
  store::UserRecord admin = Person("ann", "administrator", "a");
  store::UserRecord pat = Person("pat", "publisher", "p");
  Person("vic", "viewer", "v");
  // Username to the address shown and whether the key is.
  using view = std::map<std::string, std::pair<std::string, bool>>;
  // want maps each username to the expected address and to whether external_id is present. An
  // expected "" means a blank address, not a missing member.
  struct Case {
    bool hide;
    const store::UserRecord* caller;
    view want;
  } cases[] = {
      {true, &pat, {{"ann", {"", false}}, {"pat", {"pat@example.com", true}}, {"vic", {"", false}}}},
      {false,
       &pat,
       {{"ann", {"ann@example.com", false}}, {"pat", {"pat@example.com", true}}, {"vic", {"vic@example.com", false}}}},
      {true,
       &admin,
       {{"ann", {"ann@example.com", true}}, {"pat", {"pat@example.com", true}}, {"vic", {"vic@example.com", true}}}},
  };
  for (const Case& c : cases) {
    // The setting is changed before each Serve, so the endpoints of that case start with it.
    cfg_->Server.HideEmailAddresses = c.hide;
    Serve();
    // The plain listing and the prefix match must hide the same things. The second query decodes
    // to "a p v" and is expected to match all three people.
    for (const std::string query : {"", "?prefix=a%20p%20v"}) {
      SCOPED_TRACE(std::to_string(c.hide) + " " + c.caller->Username + " " + query);
      answer a = Get(c.caller, "/users" + query);
      ASSERT_EQ(a.status, 200) << a.body;
      view got;
      // A hidden address is still a string, but empty, whereas a hidden key is left out of the
      // object. That is why one is read and the other tested with contains.
      for (const auto& u : a.json["results"])
        got[u["username"].get<std::string>()] = {u["email"].get<std::string>(), u.contains("external_id")};
      EXPECT_EQ(got, c.want);
    }
  }
}

// With ViewersCanOnlySeeThemselves set, the reply is the caller's own record, whatever the query
// selects.
TEST_P(ListUsersTest, AViewerKeptToThemselvesGetsOnlyTheirOwnRecord) {
  Person("ann", "administrator", "a");
  store::UserRecord vic = Person("vic", "viewer", "v");
  cfg_->Authorization.ViewersCanOnlySeeThemselves = true;
  Serve();
  // None of these would select vic on page one by themselves: a prefix for someone else, and a
  // third page filtered to administrators. The reply is still one record, reported as page 1 of a
  // total of 1.
  for (const std::string query : {"", "?prefix=ann", "?page_number=3&user_role=administrator"}) {
    SCOPED_TRACE(query);
    answer a = Get(&vic, "/users" + query);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Usernames(a.json), std::vector<std::string>{"vic"});
    EXPECT_EQ(a.json["current_page"], 1);
    EXPECT_EQ(a.json["total"], 1);
  }
  // Parameters are validated even when their values would have no effect on the reply.
  EXPECT_EQ(Get(&vic, "/users?page_size=501").code, 25);
}

TEST_P(ListUsersTest, TheExportIsForAdministratorsAndReadsEveryPage) {
  store::UserRecord admin = Person("ann", "administrator", "a");
  store::UserRecord pat = Person("pat", "publisher", "p");
  // One more than an export page, so that the second page is read.
  for (int i = 0; i < 500; i++) MakeUser(Sprintf("bulk%03d", i), "", "viewer");
  Serve();

  // The upper-case media type shows that Accept is matched without regard to case. The publisher
  // gets the refusal, not a JSON listing instead.
  answer refused = Get(&pat, "/users", {"Accept: TEXT/CSV"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.code, 22);

  // text/csv selects the export although it comes second and has a lower weight. page_size=1 must
  // not shorten the file.
  answer a = Get(&admin, "/users?page_size=1", {"Accept: application/json, text/csv;q=0.5"});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers["content-type"], "text/csv; charset=utf-8");
  EXPECT_THAT(a.headers["content-disposition"],
              MatchesRegex(R"(attachment; filename="halyard-users-[0-9]{8}T[0-9]{6}\.csv")"));
  std::vector<std::string> lines;
  // Cuts the body at line feeds and moves start just past each one. A last line without a line
  // feed fails here instead of being dropped or accepted.
  for (size_t start = 0, end; start < a.body.size(); start = end + 1) {
    end = a.body.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the last line has no line feed";
    lines.push_back(a.body.substr(start, end - start));
  }
  // One header, ann, pat and the 500 bulk viewers make 503 lines.
  ASSERT_EQ(lines.size(), 503u);
  EXPECT_EQ(lines[0],
            "guid,email,username,first_name,last_name,user_role,created_time,updated_time,active_time,confirmed,"
            "locked,external_id");
  // The row is found by its guid, so this check does not depend on the order of the export.
  auto own = std::find_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.starts_with(admin.Guid.String()); });
  ASSERT_NE(own, lines.end());
  // ann has no last name, hence the two commas after "a". The .* spans the three time columns, and
  // the row ends with confirmed, locked and the key, which is shown to administrators.
  EXPECT_THAT(*own, MatchesRegex(admin.Guid.String() + ",ann@example.com,ann,a,,administrator,.*,true,false,ann"));

  answer matched = Get(&admin, "/users?prefix=pat&user_role=publisher", {"Accept: text/csv"});
  ASSERT_EQ(matched.status, 200);
  // Two line feeds are the header and pat's row, so the prefix and the role filter apply to the
  // export as well.
  EXPECT_EQ(std::count(matched.body.begin(), matched.body.end(), '\n'), 2);
  EXPECT_EQ(Get(&admin, "/users?user_role=owner", {"Accept: text/csv"}).code, 112);
}

// Inherits the helpers of the listing fixture, but not its tests, which belong to the other suite.
class SearchUsersTest : public ListUsersTest {
 protected:
  void SetUp() override {
    ListUsersTest::SetUp();
    // The temp_ticket of a hit is sealed with the configured crypter, and the merge test opens it
    // with the same one. It is set here, before a test serves anything.
    cfg_->SetCrypter(keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false));
  }
  // Swaps the fake directory into the password services before serving. A test that calls plain
  // Serve keeps the password provider, which has no directory search. The ASSERT leaves this
  // helper only, not the calling test.
  void ServeDirectory() {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services);
    services->provider = provider_;
    EndpointTest::Serve(*services);
  }
  // The key doubles as the username and as the local part of the address, so a hit can be
  // recognised in any of the three.
  static ScoredUser Remote(const std::string& key, const std::string& first, double score) {
    ScoredUser s;
    s.User.ProviderKey = store::ProviderKey(key);
    s.User.Username = key;
    s.User.FirstName = first;
    s.User.Email = key + "@directory.example.com";
    s.Score = score;
    return s;
  }
  // Shared with the served endpoints: the test can set hits after serving and read back what the
  // provider was asked.
  std::shared_ptr<fakeProvider> provider_ = std::make_shared<fakeProvider>("ldap", true);
};

// pat could search and the null caller could not, yet both get 119. An anonymous request would get
// 401 if the caller were checked first.
TEST_P(SearchUsersTest, AProviderWithoutADirectoryIsRefusedBeforeTheCaller) {
  store::UserRecord pat = Person("pat", "publisher");
  Serve();
  for (const store::UserRecord* caller : std::vector<const store::UserRecord*>{&pat, nullptr}) {
    answer a = Get(caller, "/search/users?prefix=p");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code, 119);
    EXPECT_EQ(a.error, "The password provider does not support searching remote users. Use GET /v1/users instead.");
  }
}

// Each row passes the checks that the rows above it fail: no caller, then the viewer role, then
// the prefix, then the limit. An absent prefix and one made of a space and a tab have different
// messages.
TEST_P(SearchUsersTest, CallersAndParametersAreCheckedInOrder) {
  store::UserRecord pat = Person("pat", "publisher");
  store::UserRecord vic = Person("vic", "viewer");
  ServeDirectory();
  struct Case {
    const store::UserRecord* caller;
    std::string query;
    int status, code;
    std::string error;
  } cases[] = {
      {nullptr, "?prefix=p", 401, 24, ""},
      {&vic, "?prefix=p", 403, 22, ""},
      {&pat, "", 400, 25, "The required parameter prefix is blank"},
      {&pat, "?prefix=%20%09", 400, 25, "The prefix parameter must not be empty."},
      {&pat, "?prefix=p&limit=501", 400, 25, "The parameter limit=501 is greater than the allowed maximum 500"},
      {&pat, "?prefix=p&limit=0", 400, 25, ""},
      {&pat, "?prefix=%20pat%20&limit=7", 200, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    answer a = Get(c.caller, "/search/users" + c.query);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code, c.code);
    // An empty error in a row means that the text is not compared.
    if (!c.error.empty()) {
      EXPECT_EQ(a.error, c.error);
    }
  }
  // The last row is the one that is accepted. Its prefix "%20pat%20" reaches the provider trimmed,
  // and its limit unchanged.
  EXPECT_EQ(provider_->asked, "pat");
  EXPECT_EQ(provider_->askedLimit, 7);
}

// Every name or username involved starts with "jo" on one side or the other, so four distinct
// people are expected from three stored and three remote hits.
TEST_P(SearchUsersTest, LocalAndDirectoryHitsMergeByKeyAndHideFromNonAdministrators) {
  store::UserRecord admin = Person("ann", "administrator", "jo");
  store::UserRecord pat = Person("pat", "publisher", "jo");
  store::UserRecord joe = Person("joe", "viewer", "joe");
  // joe and pat are also stored, jon is known to the directory alone. 5000 lifts joe to the top,
  // while 1 is too low to move pat away from ann, whose local score is equal.
  provider_->hits = {Remote("joe", "joe", 5000), Remote("jon", "jon", 150), Remote("pat", "jo", 1)};
  cfg_->Server.HideEmailAddresses = true;
  ServeDirectory();

  answer a = Get(&pat, "/search/users?prefix=jo");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["current_page"], 1);
  EXPECT_EQ(a.json["total"], 4);
  std::vector<std::string> order;
  for (const auto& hit : a.json["results"]) order.push_back(hit["username"].get<std::string>());
  // joe by the directory's score; the equal "jo" names by username.
  EXPECT_THAT(order, ElementsAre("joe", "ann", "pat", "jon"));
  const auto& results = a.json["results"];
  EXPECT_EQ(results[0]["guid"], joe.Guid.String());
  // A hit without a stored record has no guid, so the client has to use its ticket.
  EXPECT_TRUE(results[3]["guid"].is_null());
  EXPECT_EQ(results[2]["email"], "pat@example.com");
  EXPECT_EQ(results[2]["external_id"], "pat");
  // joe, ann and the directory-only jon are hidden from pat alike. Index 2 is pat's own record and
  // is checked in full above.
  for (int i : {0, 1, 3}) {
    EXPECT_EQ(results[i]["email"], "");
    EXPECT_FALSE(results[i].contains("external_id"));
  }
  // The directory-only hit's ticket still carries what pull creation needs.
  TicketDTO ticket;
  // The result hides the key and the address of jon, but the sealed ticket must still hold both.
  ASSERT_TRUE(apitypes::SecureDeserialize(*cfg_->Crypter(), results[3]["temp_ticket"].get<std::string>(),
                                          [&](const apitypes::Decoder& d) { return d.Decode(ticket); }));
  EXPECT_EQ(ticket.ProviderKey, "jon");
  EXPECT_EQ(ticket.Email, "jon@directory.example.com");

  // total counts what is left after the limit, here 1 of 4. In the listing it counts all matches.
  answer limited = Get(&admin, "/search/users?prefix=jo&limit=1");
  ASSERT_EQ(limited.status, 200);
  EXPECT_EQ(limited.json["total"], 1);
  EXPECT_EQ(limited.json["results"][0]["external_id"], "joe");

  provider_->hits.clear();
  answer none = Get(&admin, "/search/users?prefix=zz");
  // A search without hits reports page 0, unlike an empty page of the listing, which keeps the
  // requested number.
  EXPECT_EQ(none.json["current_page"], 0);
  EXPECT_EQ(none.json["total"], 0);
}

// Calls mergeUsers without a server or a store; the lookup below stands in for the database.
TEST(MergeUsersTest, KeepsTheBetterScoreAndTheStoredRecord) {
  auto local = [](const std::string& key, int64_t score) {
    store::ScoredUserRecord u;
    u.ProviderKey = store::ProviderKey(key);
    u.Username = key;
    u.Score = score;
    return u;
  };
  auto remote = [](const std::string& key, double score) {
    ScoredUser s;
    s.User.ProviderKey = store::ProviderKey(key);
    // The prefix shows in the result which side supplied the record: "a" is the local one,
    // "remote-a" the directory's.
    s.User.Username = "remote-" + key;
    s.Score = score;
    return s;
  };
  store::UserRecord stored;
  stored.Id = 42;
  stored.Username = "stored-c";
  stored.ProviderKey = store::ProviderKey("c");
  // Covers the three outcomes of a lookup: "c" is stored, "bad" fails with an ordinary error, and
  // any other key is not found with API error 4.
  ProviderKeyLookup lookup = [&](const store::ProviderKey& key) -> Result<store::UserRecord> {
    if (key.String() == "c") return stored;
    if (key.String() == "bad") return std::unexpected(errors::New("connection lost"));
    return std::unexpected(NewApiUserError(4));
  };
  // In the fourth row, c and d are unknown locally and are looked up. c becomes the stored user
  // with the remote score of 10, and d stays a remote hit. Both have 10, so the username decides
  // and "remote-d" precedes "stored-c". In the last row the limit cuts after sorting, which keeps
  // a and b although b and e were given around a.
  struct Case {
    std::string name;
    store::ScoredUserRecords local;
    std::vector<ScoredUser> remote;
    size_t limit;
    std::vector<std::pair<std::string, int64_t>> want;
  } cases[] = {
      {"two local hits of one key keep the higher score", {local("a", 100), local("a", 300)}, {}, 10, {{"a", 300}}},
      {"a remote score raises the local record", {local("a", 100)}, {remote("a", 900)}, 10, {{"a", 900}}},
      {"a lower remote score changes nothing", {local("a", 100)}, {remote("a", 50)}, 10, {{"a", 100}}},
      {"a remote key found in the store is the stored user",
       {},
       {remote("c", 10), remote("d", 10)},
       10,
       {{"remote-d", 10}, {"stored-c", 10}}},
      {"equal scores by name, then the limit",
       {local("b", 1), local("a", 1), local("e", 1)},
       {},
       2,
       {{"a", 1}, {"b", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = mergeUsers(c.local, c.remote, lookup, c.limit);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::pair<std::string, int64_t>> names;
    for (const auto& u : *got) names.emplace_back(u.Username, u.Score);
    EXPECT_EQ(names, c.want);
  }
  // The error of the lookup comes back unchanged, and no partial result is returned.
  auto failed = mergeUsers({}, {remote("bad", 1)}, lookup, 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "connection lost");
}

// TEST_P cases run only for suites that are instantiated, so the derived fixture needs its own
// line. MergeUsersTest uses plain TEST and needs none.
HALYARD_INSTANTIATE_BACKENDS(ListUsersTest);
HALYARD_INSTANTIATE_BACKENDS(SearchUsersTest);

}  // namespace
}  // namespace halyard::api::users::v1
