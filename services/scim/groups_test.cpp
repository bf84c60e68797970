/*
 * Sends group requests through the SCIM service to a test store and checks the answers and, where
 * an answer cannot show it, the audit entries and membership rows left behind. groupBody() and
 * patchBody() build the documents to send; create() makes a group and pathOf() turns its answer
 * into the target of later requests. The requests of one test share one store, so expected audit
 * counts are running totals and moving a step changes the numbers after it.
 */
#include <gtest/gtest.h>

#include <regex>

#include "services/scim/internal/testing.h"
#include "store/groups.h"
#include "store/users.h"
#include "util/nlohmann_json.h"

namespace halyard::services::scim {
namespace {

using nlohmann::json;
using testing::Answer;

const std::string kGroups = "/scim/v2/Groups";

// With no ids, members goes out as [] because list starts as an array and not as null. The display
// text is there to be disregarded: the answer for ann_ shows "Ann Lee" instead.
json groupBody(const std::string& name, const std::vector<std::string>& members = {}) {
  json list = json::array();
  for (const std::string& m : members) list.push_back(json{{"value", m}, {"display", "ignored"}});
  return json{{"schemas", {"urn:ietf:params:scim:schemas:core:2.0:Group"}}, {"displayName", name}, {"members", list}};
}
// ops has to be a JSON array of operation objects, hence the triple braces at the call sites:
// list, object, key/value pair.
json patchBody(json ops) {
  return json{{"schemas", {"urn:ietf:params:scim:api:messages:2.0:PatchOp"}}, {"Operations", std::move(ops)}};
}
// Sorted so that callers can compare without knowing the store's order; a member listed twice
// stays twice and fails the comparison. group needs a "members" key, since operator[] on a const
// json does not add a missing one.
std::vector<std::string> memberIds(const json& group) {
  std::vector<std::string> out;
  for (const json& m : group["members"]) out.push_back(m["value"]);
  std::sort(out.begin(), out.end());
  return out;
}
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class ScimGroupsTest : public testing::ScimStoreTest {
 protected:
  // The names of ann_ are set in memory and then written to the store, because the service answers
  // from there: without the update no answer could show the display "Ann Lee".
  void SetUp() override {
    ScimStoreTest::SetUp();
    ann_ = MakeUser("ann-key", "ann");
    bob_ = MakeUser("bob-key", "bob");
    ann_.FirstName = "Ann";
    ann_.LastName = "Lee";
    ASSERT_TRUE(store::UpdateUserRecord(*store_, ann_));
  }
  // Uses EXPECT since ASSERT needs a void function. A refused creation is reported here, but the
  // caller goes on with the error document, which may lack the "id" that pathOf() reads.
  json create(const json& body) {
    Answer a = serve("POST", kGroups, body.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return a.doc();
  }
  std::string pathOf(const json& group) { return kGroups + "/" + std::string(group["id"]); }
  std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  store::UserRecord ann_, bob_;
};

TEST_P(ScimGroupsTest, CreationKeepsTheKnownMembersAndListingsShowNone) {
  // Creation drops members it cannot match, both a well-formed GUID of nobody and text that is no
  // GUID, and still answers 201. PATCH is stricter: there an unknown user is a 404.
  json g = create(groupBody("Sales", {ann_.Guid.String(), "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", "not-a-guid"}));
  // Objects compare by content, so the key order of the answer does not matter, but an extra or
  // missing key fails.
  EXPECT_EQ(g["members"], json::parse(R"([{"value":")" + ann_.Guid.String() + R"(","$ref":"/scim/v2/Users/)" +
                                      ann_.Guid.String() + R"(","display":"Ann Lee","type":"User"}])"));
  EXPECT_EQ(g["meta"], (json{{"resourceType", "Group"}, {"location", "/scim/v2/Groups/" + std::string(g["id"])}}));
  store::GroupRecord stored = *store::GetGroupRecordByGuid(*store_, *store::GUIDFromString(std::string(g["id"])));
  EXPECT_TRUE(std::regex_match(stored.ProviderKey.String(), std::regex("p[0-9a-f]{16}")));
  EXPECT_EQ(stored.OwnerId, 0);
  EXPECT_EQ(Audits("add_group"), 1);
  EXPECT_EQ(Audits("add_group_member"), 1);
  EXPECT_EQ(serve("GET", pathOf(g)).doc(), g);

  create(groupBody("Sales-EU", {bob_.Guid.String()}));
  // Names are unique by exact case, so "sales" is accepted beside "Sales", while the displayName
  // filter ignores case: SALES finds both below.
  create(groupBody("sales"));
  // startIndex counts from 1 and applies after the filter: of the two matches for "Sales", index 2
  // leaves just "sales".
  struct Case {
    std::string query;
    std::vector<std::string> names;  // empty with refused: invalidFilter
    bool refused = false;
  } cases[] = {
      {"", {"Sales", "Sales-EU", "sales"}},
      {"?count=1&startIndex=2", {"Sales-EU"}},
      {"?filter=displayName%20eq%20%22SALES%22", {"Sales", "sales"}},
      {"?filter=displayName%20eq%20%22Sales%22&startIndex=2", {"sales"}},
      {"?filter=displayName%20eq%20%22Sales-EU%22", {"Sales-EU"}},
      {"?filter=displayName%20eq%20%22Sal%22", {}},
      {"?filter=displayName%20eq%20Sales", {}, true},
      {"?filter=externalId%20eq%20%22x%22", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = serve("GET", kGroups + c.query);
    if (c.refused) {
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_EQ(a.scimType(), "invalidFilter");
      continue;
    }
    ASSERT_EQ(a.status, 200) << a.body;
    json d = a.doc();
    std::vector<std::string> names;
    for (const json& r : d["Resources"]) {
      names.push_back(r["displayName"]);
      EXPECT_EQ(r["members"], json::array());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, sorted(c.names));
    // itemsPerPage is the number of resources on this page and not the count asked for: with no
    // count given, the three groups make it 3.
    EXPECT_EQ(d["itemsPerPage"], c.names.size());
  }
}

TEST_P(ScimGroupsTest, EveryFailureAnswersItsRowOfTheTable) {
  json g = create(groupBody("Sales", {ann_.Guid.String()}));
  create(groupBody("Ops"));
  const std::string path = pathOf(g);
  // A std::nullopt body sends none, and an empty scimType matches an error document without that
  // field, as in the 404 and 405 rows. An empty member value is a 400 even in PUT, unlike the
  // unknown ids that creation drops.
  const testing::FailureCase cases[] = {
      {"path id no GUID", "GET", kGroups + "/x", std::nullopt, 404, "", "Group \"x\" not found"},
      {"no such group", "DELETE", kGroups + "/6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", std::nullopt, 404, "",
       "Group \"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab\" not found"},
      {"method on the list", "PUT", kGroups, std::nullopt, 405, "", "Method Not Allowed"},
      {"method on one", "POST", path, std::nullopt, 405, "", "Method Not Allowed"},
      {"no body", "PUT", path, std::nullopt, 400, "invalidSyntax", "Request body is required"},
      {"array body", "POST", kGroups, "[]", 400, "invalidSyntax", "Invalid request structure"},
      {"members no list", "POST", kGroups, R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],)"
                                           R"("displayName":"x","members":{}})",
       400, "invalidSyntax", "Invalid request structure"},
      {"no schemas", "POST", kGroups, R"({"displayName":"x"})", 400, "invalidSyntax",
       "Resource is missing schema \"urn:ietf:params:scim:schemas:core:2.0:Group\""},
      {"empty name", "POST", kGroups, groupBody("").dump(), 400, "invalidSyntax",
       "Required attribute \"displayName\" is missing or empty"},
      {"4097 bytes", "POST", kGroups, groupBody(std::string(4097, 'n')).dump(), 400, "invalidValue",
       "\"displayName\" must be less than 4096 characters"},
      {"empty member", "PUT", path, groupBody("Sales", {""}).dump(), 400, "invalidSyntax",
       "Required attribute \"member.value\" is missing or empty"},
      {"name taken", "POST", kGroups, groupBody("Ops").dump(), 409, "uniqueness", "Group \"Ops\" already exists"},
      {"rename to a taken name", "PUT", path, groupBody("Ops").dump(), 409, "uniqueness",
       "Group \"Ops\" already exists"},
      {"op move", "PATCH", path, patchBody({{{"op", "move"}}}).dump(), 400, "invalidValue",
       "Unsupported PATCH operation \"move\""},
      {"remove members without a value", "PATCH", path, patchBody({{{"op", "remove"}, {"path", "members"}}}).dump(),
       400, "invalidSyntax", "Invalid request structure"},
      {"members no list of objects", "PATCH", path,
       patchBody({{{"op", "add"}, {"path", "members"}, {"value", {"x"}}}}).dump(), 400, "invalidSyntax",
       "Invalid request structure"},
      {"display name no text", "PATCH", path,
       patchBody({{{"op", "replace"}, {"path", "displayName"}, {"value", 1}}}).dump(), 400, "invalidSyntax",
       "Invalid request structure"},
      {"replace without path no object", "PATCH", path, patchBody({{{"op", "replace"}, {"value", "x"}}}).dump(), 400,
       "invalidSyntax", "Invalid request structure"},
      {"add an unknown user", "PATCH", path,
       patchBody({{{"op", "add"}, {"path", "members"}, {"value", {{{"value", "nope"}}}}}}).dump(), 404, "",
       "User not found"},
      {"remove an unknown user", "PATCH", path,
       patchBody({{{"op", "remove"}, {"path", "members[value eq \"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab\"]"}}}).dump(),
       404, "", "User not found"},
  };
  ExpectFailures(cases);
  // None of the refused requests, renames and member changes included, may have touched the group;
  // this also keeps the rows independent of their order.
  EXPECT_EQ(serve("GET", path).doc(), g);
  // 4096 bytes is a name.
  create(groupBody(std::string(4096, 'n')));
}

TEST_P(ScimGroupsTest, ReplacementSetsTheWholeMemberList) {
  json g = create(groupBody("Sales", {ann_.Guid.String()}));
  const std::string path = pathOf(g);
  // A member named in upper case is the member already there.
  Answer same = serve("PUT", path, groupBody("Sales", {upper(ann_.Guid.String()), bob_.Guid.String()}).dump());
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(memberIds(same.doc()), sorted({ann_.Guid.String(), bob_.Guid.String()}));
  // One entry from creation and one for bob_; ann_, sent in upper case, is matched and not added
  // again.
  EXPECT_EQ(Audits("add_group_member"), 2);
  // A PUT writes edit_group even when the name stays the same, as here, so the three PUTs of this
  // test end at 3.
  EXPECT_EQ(Audits("edit_group"), 1);

  Answer renamed = serve("PUT", path, groupBody("Sales Team", {bob_.Guid.String()}).dump());
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.doc()["displayName"], "Sales Team");
  EXPECT_EQ(memberIds(renamed.doc()), std::vector<std::string>{bob_.Guid.String()});

  Answer emptied = serve("PUT", path, groupBody("Sales Team").dump());
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_EQ(emptied.doc()["members"], json::array());
  EXPECT_EQ(Audits("remove_group_member"), 2);
  EXPECT_EQ(Audits("edit_group"), 3);
}

TEST_P(ScimGroupsTest, PatchFollowsItsOperationTable) {
  json g = create(groupBody("Sales", {ann_.Guid.String()}));
  const std::string path = pathOf(g);
  auto members = [](std::vector<std::string> ids) {
    json list = json::array();
    for (const std::string& id : ids) list.push_back(json{{"value", id}});
    return list;
  };
  const std::string ann = ann_.Guid.String(), bob = bob_.Guid.String();
  // The rows run in order on one group, each starting from the state the row before left, so a new
  // row shifts the counts of those after it. adds starts at 1 for ann_, added at creation.
  struct Case {
    std::string name;
    json ops;
    std::vector<std::string> members;
    std::string displayName;
    int adds, removes;  // audit entries so far
  } cases[] = {
      {"add an existing member writes nothing", {{{"op", "Add"}, {"path", "members"}, {"value", members({ann})}}},
       {ann}, "Sales", 1, 0},
      {"add without path is ignored", {{{"op", "add"}, {"value", {{"members", members({bob})}}}}}, {ann}, "Sales", 1, 0},
      {"add", {{{"op", "add"}, {"path", "members"}, {"value", members({upper(bob)})}}}, {ann, bob}, "Sales", 2, 0},
      {"remove a non-member still audits", {{{"op", "remove"}, {"path", "members"}, {"value", members({bob, bob})}}},
       {ann}, "Sales", 2, 2},
      {"remove by filter path", {{{"op", "remove"}, {"path", "members[value eq \"" + ann + "\"]"}}}, {}, "Sales", 2, 3},
      {"replace members", {{{"op", "REPLACE"}, {"path", "members"}, {"value", members({ann, bob})}}}, {ann, bob},
       "Sales", 4, 3},
      {"replace with [] empties", {{{"op", "replace"}, {"path", "members"}, {"value", json::array()}}}, {}, "Sales", 4,
       5},
      {"rename by path", {{{"op", "replace"}, {"path", "displayName"}, {"value", "Sales EU"}}}, {}, "Sales EU", 4, 5},
      {"rename without path, members ignored",
       {{{"op", "replace"}, {"value", {{"displayName", "Sales"}, {"members", members({ann})}}}}}, {}, "Sales", 4, 5},
      {"path case matters", {{{"op", "replace"}, {"path", "DisplayName"}, {"value", "x"}}}, {}, "Sales", 4, 5},
  };
  // Removing [bob, bob] takes bob out once but writes two entries, raising removes from 0 to 2;
  // the filter path naming ann makes it 3. Replacing with [ann, bob] on the now empty group raises
  // adds from 2 to 4, and replacing with [] raises removes from 3 to 5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = serve("PATCH", path, patchBody(c.ops).dump());
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(memberIds(a.doc()), sorted(c.members));
    EXPECT_EQ(a.doc()["displayName"], c.displayName);
    EXPECT_EQ(Audits("add_group_member"), c.adds);
    EXPECT_EQ(Audits("remove_group_member"), c.removes);
  }
  // Just the two renames write edit_group; the member operations and the ignored path
  // "DisplayName" do not.
  EXPECT_EQ(Audits("edit_group"), 2);
}

TEST_P(ScimGroupsTest, AMemberOperationIsAllOrNothing) {
  json g = create(groupBody("Big"));
  // Ten thousand members, the last naming nobody: nothing is added.
  json list = json::array();
  // Even i names bob_ and odd i ann_, 5000 times each, so the accepted list further down ends as
  // two rows despite its 10000 entries.
  for (int i = 0; i < 10000; i++) list.push_back(json{{"value", (i % 2 ? ann_ : bob_).Guid.String()}});
  list.push_back(json{{"value", "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"}});
  Answer a = serve("PATCH", pathOf(g), patchBody({{{"op", "add"}, {"path", "members"}, {"value", list}}}).dump());
  EXPECT_EQ(a.status, 404) << a.body;
  // The status alone would not reveal a partial write, so the membership rows and the audit
  // entries must both be 0.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users"), 0);
  EXPECT_EQ(Audits("add_group_member"), 0);
  list.erase(list.size() - 1);
  a = serve("PATCH", pathOf(g), patchBody({{{"op", "add"}, {"path", "members"}, {"value", list}}}).dump());
  EXPECT_EQ(a.status, 200) << a.body.substr(0, 300);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users"), 2);
}

TEST_P(ScimGroupsTest, DeletionRemovesTheGroupOnce) {
  json g = create(groupBody("Sales", {ann_.Guid.String()}));
  Answer del = serve("DELETE", pathOf(g));
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(del.contentType, "application/scim+json");
  EXPECT_EQ(Audits("remove_group"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users"), 0);
  // Repeating the delete is an error and not a silent success: a 404 that quotes the id.
  Answer again = serve("DELETE", pathOf(g));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.detail(), "Group \"" + std::string(g["id"]) + "\" not found");
}

// TEST_P only defines the tests; this line gives them backends to run on, and without it none of
// the bodies would run.
HALYARD_INSTANTIATE_BACKENDS(ScimGroupsTest);

}  // namespace
}  // namespace halyard::services::scim
