/*
 * Sends SCIM requests for users through the service and checks both the answers and what the store
 * holds afterwards. Tests make their users with POST, take the id from the answered document for
 * later paths, and read the stored record where the document does not show a field. Audit entries
 * are counted as well, because some requests write two and some write none. Several tests walk a
 * table of rows against the same store, and in the PATCH test each row starts from the state the
 * row before it left, so its rows cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include "services/scim/internal/testing.h"
#include "store/users.h"
#include "util/nlohmann_json.h"

namespace halyard::services::scim {
namespace {

using nlohmann::json;
using testing::Answer;

// Requests for one user append "/" and the id, filters append "?" and the query. The "glued path"
// row appends a bare "x" to show that sharing this prefix is not enough to reach the list.
const std::string kUsers = "/scim/v2/Users";

// The extra keys are merged last and key by key at the top level, so an extra "schemas" or
// "userName" would replace the one set here. The inner braces around the URN make a one-element
// array, not a string.
json userBody(const std::string& userName, json extra = json::object()) {
  json j{{"schemas", {"urn:ietf:params:scim:schemas:core:2.0:User"}}, {"userName", userName}};
  j.update(extra);
  return j;
}
// Expects an array. By nlohmann's brace rules a list made up of pairs that start with a string
// becomes an object, so {{{"op", "move"}}} is an array holding one object, while one brace level
// fewer would give a bare object.
json patchBody(json ops) {
  return json{{"schemas", {"urn:ietf:params:scim:api:messages:2.0:PatchOp"}}, {"Operations", std::move(ops)}};
}

// Adds the two steps the tests share: making a user by request, and reading its record past the
// service, so that fields the document leaves out, such as UserRole or PasswordHash, can be
// checked.
class ScimUsersTest : public testing::ScimStoreTest {
 protected:
  // A user created through the service; its document.
  json create(const json& body) {
    Answer a = serve("POST", kUsers, body.dump());
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
    // cannot stand in a function that returns one. After a failure the test goes on with whatever
    // document came back.
    EXPECT_EQ(a.status, 201) << a.body;
    return a.doc();
  }
  // Expects the document of a user that exists: the parsed GUID and the record found are both
  // dereferenced at once.
  store::UserRecord stored(const json& doc) {
    auto g = store::GUIDFromString(doc["id"].get<std::string>());
    return *store::GetUserByGuid(*store_, *g);
  }
};

// The first user is sent with more than the server keeps and without an external id, the second
// with its own id, an external id and oddly cased attribute names.
TEST_P(ScimUsersTest, CreationStoresAConfirmedViewerAndAnswersTheDocument) {
  json doc = create(userBody("jane", {{"name", {{"givenName", "Jane"}, {"familyName", "Doe"}, {"formatted", "x"}}},
                                      {"displayName", "ignored"},
                                      {"active", false},
                                      {"emails", {{{"value", "home@example.test"}, {"type", "home"}},
                                                  {{"value", "jane@example.test"}, {"primary", true}}}}}));
  const std::string id = doc["id"];
  EXPECT_EQ(doc["externalId"], "jane");
  // Of the two addresses the primary one is kept although it comes second, and it is answered as
  // type "work" although it was sent without a type. The home address is dropped.
  EXPECT_EQ(doc["emails"], json::parse(R"([{"value":"jane@example.test","type":"work","primary":true}])"));
  EXPECT_EQ(doc["name"], (json{{"givenName", "Jane"}, {"familyName", "Doe"}}));
  EXPECT_FALSE(doc.contains("displayName"));
  // "active" false at creation keeps the lock state every new user gets.
  EXPECT_EQ(doc["active"], true);
  EXPECT_EQ(doc["meta"]["location"], "/scim/v2/Users/" + id);
  EXPECT_EQ(doc["meta"]["resourceType"], "User");
  // The prefix W/" marks a weak entity tag in HTTP.
  EXPECT_TRUE(std::string(doc["meta"]["version"]).starts_with("W/\"")) << doc.dump();
  store::UserRecord u = stored(doc);
  EXPECT_EQ(u.UserRole, "viewer");
  EXPECT_TRUE(u.Confirmed);
  // No externalId was sent, so the user name serves as provider key, and the document's externalId
  // above shows the same value.
  EXPECT_EQ(u.ProviderKey.String(), "jane");
  // Counted before the second creation, which would add an entry of its own.
  EXPECT_EQ(Audits("add_user"), 1);

  // A given version-4 GUID and external id are kept; names are matched in
  // any letter case.
  json given = create(json{{"SCHEMAS", {"urn:ietf:params:scim:schemas:core:2.0:User"}},
                           {"USERNAME", "bob"},
                           {"Id", "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"},
                           {"externalID", "okta-42"}});
  EXPECT_EQ(given["id"], "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
  EXPECT_EQ(given["externalId"], "okta-42");
  EXPECT_FALSE(given.contains("emails"));
  EXPECT_FALSE(given.contains("name"));

  // Reading must give the very document that creation answered, version included.
  Answer got = serve("GET", kUsers + "/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.doc(), doc);
}

// Jane exists before the table runs, so that the rows on her path reach a real user and the two
// 409 rows have a name and a provider key to collide with.
TEST_P(ScimUsersTest, EveryFailureAnswersItsRowOfTheTable) {
  json jane = create(userBody("jane", {{"externalId", "ext-jane"}}));
  const std::string janePath = kUsers + "/" + std::string(jane["id"]);
  // A row gives its label, method, path, body, expected status, SCIM error type and detail. The
  // 404 and 405 rows expect an empty error type. The last body is 17 << 20 = 17825792 blanks, and
  // its answer is the same 400 as for a malformed one.
  const testing::FailureCase cases[] = {
      {"path id no GUID", "GET", kUsers + "/nope", std::nullopt, 404, "", "User \"nope\" not found"},
      {"no such user", "PUT", kUsers + "/6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", std::nullopt, 404, "",
       "User \"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab\" not found"},
      {"glued path", "GET", kUsers + "x", std::nullopt, 404, "", "User \"/Usersx\" not found"},
      {"method on the list", "DELETE", kUsers, std::nullopt, 405, "", "Method Not Allowed"},
      {"method on one", "POST", janePath, std::nullopt, 405, "", "Method Not Allowed"},
      {"no body", "POST", kUsers, std::nullopt, 400, "invalidSyntax", "Request body is required"},
      {"array body", "POST", kUsers, "[]", 400, "invalidSyntax", "Invalid request structure"},
      {"malformed body", "PUT", janePath, "{\"userName\":", 400, "invalidSyntax", "Invalid request structure"},
      {"wrong type", "POST", kUsers, userBody("x", {{"active", "yes"}}).dump(), 400, "invalidSyntax",
       "Invalid request structure"},
      {"no schemas", "POST", kUsers, R"({"userName":"x"})", 400, "invalidSyntax",
       "Resource is missing schema \"urn:ietf:params:scim:schemas:core:2.0:User\""},
      {"empty userName", "POST", kUsers, userBody("").dump(), 400, "invalidSyntax",
       "Required attribute \"userName\" is missing or empty"},
      {"empty email", "PUT", janePath, userBody("x", {{"emails", {{{"value", ""}}}}}).dump(), 400, "invalidSyntax",
       "Required attribute \"email.value\" is missing or empty"},
      {"malformed body id", "POST", kUsers, userBody("x", {{"id", "12"}}).dump(), 400, "invalidValue",
       "Invalid ID format: uuid: incorrect UUID length 2 in string \"12\""},
      {"op move", "PATCH", janePath, patchBody({{{"op", "move"}}}).dump(), 400, "invalidValue",
       "Unsupported PATCH operation \"move\""},
      {"patch without its URN", "PATCH", janePath, R"({"Operations":[]})", 400, "invalidSyntax",
       "Resource is missing schema \"urn:ietf:params:scim:api:messages:2.0:PatchOp\""},
      {"path-less value no object", "PATCH", janePath, patchBody({{{"op", "replace"}, {"value", 3}}}).dump(), 400,
       "invalidSyntax", "Invalid request structure"},
      {"name taken in another case", "POST", kUsers, userBody("JANE").dump(), 409, "uniqueness",
       "User already exists"},
      {"provider key taken", "POST", kUsers, userBody("other", {{"externalId", "ext-jane"}}).dump(), 409,
       "uniqueness", "User already exists"},
      {"17 MiB body", "POST", kUsers, std::string(17 << 20, ' '), 400, "invalidSyntax", "Invalid request structure"},
  };
  // Taken after jane is created and compared after the refusals, so a refused POST that still
  // inserted a row would show.
  const int64_t users = Count("SELECT COUNT(*) FROM users");
  ExpectFailures(cases);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), users);
  // The refused PUT and PATCH requests must leave her whole document as it was.
  EXPECT_EQ(serve("GET", janePath).doc(), jane);
}

// Attribute names and operators match in any letter case, and so do userName values. Values of
// externalId and email must match exactly, which is why "EXT-1" finds nobody.
TEST_P(ScimUsersTest, FiltersFindOneUserAndUnusableOnesAreRefused) {
  json jane = create(userBody("jane", {{"externalId", "ext-1"}, {"emails", {{{"value", "jane+ops@example.test"}}}}}));
  create(userBody("adam"));
  // In a query "+" stands for a blank and "%2B" for a plus sign, so the address jane+ops needs the
  // latter. A missing closing quote is accepted, while an empty value, a missing value, "active"
  // on its own, an unknown attribute and the broken escape "%zz" are refused.
  struct Case {
    std::string query;  // as sent, encoded once
    int total;          // -1: refused as invalidFilter
  } cases[] = {
      {"filter=userName%20eq%20%22JANE%22", 1},
      {"filter=USERNAME+EQ+%22jane%22+and+active+eq+true", 1},
      {"filter=externalId%20eq%20%22ext-1%22", 1},
      {"filter=externalId%20eq%20%22EXT-1%22", 0},
      {"filter=emails.value%20eq%20%22jane%2Bops@example.test%22", 1},
      {"filter=email%20eq%20%22JANE%2Bops@example.test%22", 0},
      {"filter=userName%20eq%20%22nobody%22&startIndex=4", 0},
      {"filter=userName%20eq%20%22jane", 1},
      {"filter=userName%20eq", -1},
      {"filter=userName%20eq%20%22%22", -1},
      {"filter=active%20eq%20true", -1},
      {"filter=displayName%20eq%20%22jane%22", -1},
      {"filter=userName%20eq%20%22%zz%22", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = serve("GET", kUsers + "?" + c.query);
    json d = a.doc();
    // A refusal has no list fields, so the row ends here.
    if (c.total < 0) {
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_EQ(a.scimType(), "invalidFilter");
      EXPECT_TRUE(a.detail().starts_with("Unsupported filter: \"")) << a.body;
      continue;
    }
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(d["totalResults"], c.total);
    EXPECT_EQ(d["itemsPerPage"], c.total);
    // ASSERT, because the element at index 0 is read next and must exist.
    ASSERT_EQ(d["Resources"].size(), static_cast<size_t>(c.total));
    if (c.total == 1) {
      EXPECT_EQ(d["Resources"][0]["id"], jane["id"]);
    }
  }
  // The start index asked for is echoed even when nothing matches.
  EXPECT_EQ(serve("GET", kUsers + "?filter=userName%20eq%20%22nobody%22&startIndex=4").doc()["startIndex"], 4);
  // The detail quotes the filter after decoding, with blanks in place of "%20".
  EXPECT_EQ(serve("GET", kUsers + "?filter=userName%20eq").detail(), "Unsupported filter: \"userName eq\"");
}

// Start indexes count from 1. Of four users, startIndex=2 leaves three and count=2 cuts them to
// two; startIndex=5 is one past the end and gives an empty page, not an error. A count of 0 sets
// no limit and a negative start becomes 1. The last row uses the largest int64_t, where adding a
// page size to the start would overflow.
TEST_P(ScimUsersTest, ListingPagesFromStartIndexWithoutAnUpperBound) {
  for (const char* name : {"b", "c", "d"}) create(userBody(name));
  // The administrator makes four users.
  struct Case {
    std::string query;
    int64_t startIndex;
    int items;
  } cases[] = {
      {"", 1, 4},
      {"?count=0&startIndex=-3", 1, 4},
      {"?count=2&startIndex=2", 2, 2},
      {"?startIndex=5", 5, 0},
      {"?count=2147483647&startIndex=3", 3, 2},
      {"?count=x&startIndex=9223372036854775807", 9223372036854775807, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = serve("GET", kUsers + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    json d = a.doc();
    // The total covers all users whatever page is asked for, unlike itemsPerPage.
    EXPECT_EQ(d["totalResults"], 4);
    EXPECT_EQ(d["startIndex"], c.startIndex);
    EXPECT_EQ(d["itemsPerPage"], c.items);
    EXPECT_EQ(d["Resources"].size(), static_cast<size_t>(c.items));
  }
}

TEST_P(ScimUsersTest, ReplacementKeepsWhatTheServerOwnsAndAuditsALockChange) {
  json doc = create(userBody("jane", {{"externalId", "ext-1"}, {"emails", {{{"value", "j@example.test"}}}}}));
  store::UserRecord before = stored(doc);
  // Set directly in the store, since the bodies sent here carry none of these three; the PUT below
  // must not reset them.
  before.UserRole = "publisher";
  before.PasswordHash = "$2a$10$hash";
  before.DN = store::NullString{"uid=jane", true};
  ASSERT_TRUE(store::UpdateUserRecord(*store_, before));

  // The body offers a different id and external id. Neither is refused and neither is taken over.
  Answer put = serve("PUT", kUsers + "/" + std::string(doc["id"]),
                     userBody("jane2", {{"externalId", "other"}, {"id", "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"}}).dump());
  ASSERT_EQ(put.status, 200) << put.body;
  json d = put.doc();
  EXPECT_EQ(d["id"], doc["id"]);
  EXPECT_EQ(d["externalId"], "ext-1");
  EXPECT_EQ(d["userName"], "jane2");
  EXPECT_FALSE(d.contains("emails"));
  // Without "active" the user is locked.
  EXPECT_EQ(d["active"], false);
  store::UserRecord after = stored(doc);
  EXPECT_TRUE(after.Locked);
  EXPECT_EQ(after.UserRole, "publisher");
  EXPECT_TRUE(after.Confirmed);
  EXPECT_EQ(after.PasswordHash, "$2a$10$hash");
  EXPECT_EQ(after.DN, before.DN);
  // Replacement clears what the body leaves out: the address was set at creation and is now stored
  // as empty text.
  EXPECT_EQ(after.Email, "");
  EXPECT_EQ(Audits("edit_user"), 1);
  // One PUT wrote two entries, the edit and, because Locked went from false to true, the lock
  // change.
  EXPECT_EQ(Audits("update_lock_user"), 1);

  // The same again changes no lock and writes no lock entry.
  ASSERT_EQ(serve("PUT", kUsers + "/" + std::string(doc["id"]), userBody("jane2").dump()).status, 200);
  EXPECT_EQ(Audits("edit_user"), 2);
  EXPECT_EQ(Audits("update_lock_user"), 1);
}

// Active is the inverse of the stored Locked flag, and a display name is split into first and last
// name.
TEST_P(ScimUsersTest, PatchReplacesActiveUserNameAndDisplayNameOnly) {
  json doc = create(userBody("jane", {{"name", {{"givenName", "Jane"}, {"familyName", "Doe"}}}}));
  const std::string path = kUsers + "/" + std::string(doc["id"]);
  // The rows share one user and build on each other: "path is case-sensitive" expects inactive
  // because the row before it locked the user.
  struct Case {
    std::string name;
    json ops;
    bool active;
    // The first word of a display name becomes the first name and the others, joined by single
    // blanks, the last name: "  Mary  Ann   Smith " gives "Mary" and "Ann Smith". A single word
    // leaves the last name alone.
    std::string userName, first, last;
    // A running total, not a count per row: it rises to 1 when "op in capitals" locks the user and
    // to 2 when the "Janet" row unlocks it.
    int lockEntries;
  } cases[] = {
      {"text false is no boolean", {{{"op", "replace"}, {"path", "active"}, {"value", "false"}}}, true, "jane",
       "Jane", "Doe", 0},
      {"add and remove are ignored",
       {{{"op", "add"}, {"path", "active"}, {"value", false}}, {{"op", "Remove"}, {"path", "userName"}}}, true,
       "jane", "Jane", "Doe", 0},
      {"op in capitals", {{{"op", "REPLACE"}, {"path", "active"}, {"value", false}}}, false, "jane", "Jane", "Doe", 1},
      {"path is case-sensitive", {{{"op", "replace"}, {"path", "Active"}, {"value", true}}}, false, "jane", "Jane",
       "Doe", 1},
      {"user name", {{{"op", "replace"}, {"path", "userName"}, {"value", "jd"}}}, false, "jd", "Jane", "Doe", 1},
      {"one-word display name keeps the last name",
       {{{"op", "replace"}, {"value", {{"displayName", "Janet"}, {"active", true}}}}}, true, "jd", "Janet", "Doe", 2},
      {"three words", {{{"op", "replace"}, {"value", {{"displayName", "  Mary  Ann   Smith "}}}}}, true, "jd", "Mary",
       "Ann Smith", 2},
      {"no operations", json::array(), true, "jd", "Mary", "Ann Smith", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = serve("PATCH", path, patchBody(c.ops).dump());
    ASSERT_EQ(a.status, 200) << a.body;
    store::UserRecord u = stored(doc);
    EXPECT_EQ(!u.Locked, c.active);
    EXPECT_EQ(a.doc()["active"], c.active);
    EXPECT_EQ(u.Username, c.userName);
    EXPECT_EQ(u.FirstName, c.first);
    EXPECT_EQ(u.LastName, c.last);
    EXPECT_EQ(Audits("update_lock_user"), c.lockEntries);
  }
  // Eight rows, eight entries: a patch is logged as an edit even when it changes nothing, as with
  // ignored operations or an empty list.
  EXPECT_EQ(Audits("edit_user"), 8);
}

// The request is answered with success and an empty body, yet the user can still be read unchanged
// and no audit entry is added.
TEST_P(ScimUsersTest, DeleteChangesNothing) {
  json doc = create(userBody("jane"));
  const std::string path = kUsers + "/" + std::string(doc["id"]);
  Answer del = serve("DELETE", path);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(del.contentType, "application/scim+json");
  EXPECT_EQ(serve("GET", path).doc(), doc);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action <> 'add_user'"), 0);
}

// GoogleTest runs TEST_P bodies only for suites that are instantiated, so the tests above depend
// on this line.
HALYARD_INSTANTIATE_BACKENDS(ScimUsersTest);

}  // namespace
}  // namespace halyard::services::scim
