/*
 * Sends requests to the served tag routes and checks status, error code and JSON, reading the
 * audit table straight from the store where the replies show nothing. SetUp makes three users of
 * different roles and one content item for the publisher, then starts the server; the helpers
 * below it carry each request and name the acting user in a header. Trees are built through the
 * API, so the tests take ids from replies instead of assuming them. Within a test the order of the
 * steps matters, because an accepted request changes the tags that later ones meet.
 */
#include "api/tags/v1/tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "store/tags.h"
#include "util/nlohmann_json.h"

namespace halyard::api::tags::v1 {
namespace {

using nlohmann::json;

class TagApiTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    admin_ = Confirmed("ada", "administrator");
    pub_ = Confirmed("pat", "publisher");
    viewer_ = Confirmed("vera", "viewer");
    app_ = MakeApp(pub_.PrincipalId, "report");
    Serve();
  }
  struct answer {
    int status = 0;
    // Stays 0 when the reply carries no code, so a case that expects 0 also asserts that no error
    // code came back.
    int code = 0;
    json body;
  };
  answer call(const std::string& method, const std::string& path, const std::string& body,
              const store::UserRecord& as) const {
    auto r = server_->Do(method, "/__api__/v1" + path, body,
                         {"X-Test-Key-User: " + std::to_string(as.Id), "Content-Type: application/json"});
    // Parsing without exceptions turns an empty or non-JSON body, such as that of a 204, into a
    // discarded value. It is not an object, so the next line leaves code at 0 and the status can
    // still be checked.
    answer a{r.status, 0, json::parse(r.body, nullptr, false)};
    if (a.body.is_object() && a.body.contains("code")) a.code = a.body["code"].get<int>();
    return a;
  }
  // A tag made through the API; its id.
  std::string make(const std::string& name, const std::string& parent = "") {
    json body{{"name", name}};
    // Without a parent the key is left out altogether, and the new tag is a category, the top
    // level of a tree.
    if (!parent.empty()) body["parent_id"] = parent;
    answer a = call("POST", "/tags", body.dump(), admin_);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body.is_object() ? a.body["id"].get<std::string>() : "";
  }
  // Names come back in reply order, so comparing the vector checks the sorting too. A reply that
  // is no array gives an empty list, and the status expectation is what tells it from a true empty
  // one.
  std::vector<std::string> tagNames(const std::string& path, const store::UserRecord& as) const {
    std::vector<std::string> out;
    answer a = call("GET", path, "", as);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    if (a.body.is_array()) {
      for (const auto& t : a.body) out.push_back(t["name"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    // Ordering by id gives the entries as they were written, which the depth-first check relies
    // on; the filter drops actions that have nothing to do with tags.
    Status s = store_->Select(out, "SELECT action FROM audit_logs WHERE action LIKE '%tag%' ORDER BY id");
    EXPECT_TRUE(s) << s.error().Message();
    return out;
  }

  store::UserRecord admin_, pub_, viewer_;
  store::AppRecord app_;
};

TEST_P(TagApiTest, NamesAreSanitisedAndRefusedByTheirRules) {
  const std::string sales = make("Sales");
  const std::string west = make("West", sales);
  // The cases share one tree and run in order. Commas go first and outer blanks after: " Sales,
  // West " is stored as "Sales West", and " , ," leaves nothing, which is refused like null with
  // 78. Length counts bytes, not letters: 128 two-byte letters make 256 and get 77, while 255
  // pass. Names clash without regard to case, but only among siblings, so "sales" is refused
  // beside "Sales" and accepted below West. A parent_id must be a string: 1 is malformed (121),
  // "9999" well formed but absent (157).
  struct Case {
    std::string name;
    json body;
    int status;
    int code;
    std::string stored;
  } cases[] = {
      {"comma and blanks", {{"name", " Sales, West "}}, 200, 0, "Sales West"},
      {"only commas and blanks", {{"name", " , ,"}}, 400, 78, ""},
      {"null name", {{"name", nullptr}}, 400, 78, ""},
      {"256 letters", {{"name", std::string(256, 'a')}}, 400, 77, ""},
      {"255 letters", {{"name", std::string(255, 'b')}}, 200, 0, std::string(255, 'b')},
      {"256 bytes in 128 letters", {{"name", [] {
                                       std::string s;
                                       for (int i = 0; i < 128; i++) s += "\xc3\xa9";
                                       return s;
                                     }()}},
       400, 77, ""},
      {"a category beside Sales", {{"name", "sales"}}, 400, 81, ""},
      {"sales below West", {{"name", "sales"}, {"parent_id", west}}, 200, 0, "sales"},
      {"unknown key", {{"name", "x"}, {"colour", "red"}}, 400, 121, ""},
      {"bare number parent", {{"name", "x"}, {"parent_id", 1}}, 400, 121, ""},
      {"missing parent", {{"name", "x"}, {"parent_id", "9999"}}, 400, 157, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer a = call("POST", "/tags", c.body.dump(), admin_);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    EXPECT_EQ(a.code, c.code) << a.body.dump();
    if (c.status == 200) {
      EXPECT_EQ(a.body["name"], c.stored);
    }
  }
  // The name is valid, so the refusal comes from the publisher's role alone.
  EXPECT_EQ(call("POST", "/tags", R"({"name":"x"})", pub_).code, 22);
  // Any spelling finds both tags. The category comes first because it was made first and has the
  // lower id.
  EXPECT_EQ(tagNames("/tags?name=SALES", viewer_), (std::vector<std::string>{"Sales", "sales"}));
  EXPECT_EQ(tagNames("/tags?parent_id=" + west, viewer_), std::vector<std::string>{"sales"});
  // A parent_id that is not a number is refused with 25 instead of matching nothing.
  EXPECT_EQ(call("GET", "/tags?parent_id=west", "", viewer_).code, 25);
}

TEST_P(TagApiTest, APathValueIsAnIdOrATagPath) {
  const std::string sales = make("Sales");
  const std::string west = make("West", sales);
  // A category whose name looks like an id. It is reached by name only while no tag has the id 12,
  // so this test must stay small.
  make("12");
  // An id is tried first, then the value is read as a path from a category down. Path names match
  // in any case but blanks count: "Sales,%20West" decodes to a second name " West", which no tag
  // has, hence 404.
  struct Case {
    std::string value;
    int status;
    std::string name;
  } cases[] = {
      {west, 200, "West"},
      {"sales,WEST", 200, "West"},
      {"Sales,%20West", 404, ""},
      {"12", 200, "12"},  // no tag 12: the category named 12
      {"9999", 404, ""},
      {"Nowhere", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    answer a = call("GET", "/tags/" + c.value, "", viewer_);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    if (c.status == 200) {
      EXPECT_EQ(a.body["name"], c.name);
    }
  }
}

TEST_P(TagApiTest, UpdatesRenameAndMoveButNeverIntoTheirOwnSubtree) {
  const std::string sales = make("Sales");
  const std::string west = make("West", sales);
  const std::string north = make("North", west);
  const std::string other = make("Other");
  // Each case patches the same West, so they build on one another. "WEST" differs from the present
  // name only in case and does not clash with itself. Moving West below itself or below its child
  // North would close a loop, and both get 88. A null parent_id is accepted, though an update
  // makes no category.
  struct Case {
    std::string body;
    int status;
    int code;
  } cases[] = {
      {R"({"name":""})", 200, 0},
      {R"({"name":"WEST"})", 200, 0},
      {R"({"parent_id":")" + west + R"("})", 400, 88},
      {R"({"parent_id":")" + north + R"("})", 400, 88},
      {R"({"parent_id":null})", 200, 0},
      {R"({"parent_id":"9999"})", 400, 157},
      {R"({"parent_id":")" + other + R"("})", 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer a = call("PATCH", "/tags/" + west, c.body, admin_);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    EXPECT_EQ(a.code, c.code);
  }
  // Reading the tag back shows that the refused moves left no trace and that the last accepted one
  // put West below Other.
  answer moved = call("GET", "/tags/" + west, "", viewer_);
  EXPECT_EQ(moved.body["name"], "WEST");
  EXPECT_EQ(moved.body["parent_id"], other);
  EXPECT_EQ(call("PATCH", "/tags/" + west, R"({"name":"x"})", pub_).code, 22);
}

TEST_P(TagApiTest, ContentTagsLinkAncestorsAndDeletionAuditsTheTreeDepthFirst) {
  const std::string sales = make("Sales");
  const std::string west = make("West", sales);
  const std::string north = make("North", west);
  const std::string tags = "/content/" + app_.Guid.String() + "/tags";
  EXPECT_EQ(tagNames(tags, pub_), std::vector<std::string>{});
  // The viewer has no access to the item: reading its tags gives 19, changing them 21.
  EXPECT_EQ(call("GET", tags, "", viewer_).code, 19);
  EXPECT_EQ(call("POST", tags, R"({"tag_id":")" + north + R"("})", viewer_).code, 21);

  ASSERT_EQ(call("POST", tags, R"({"tag_id":")" + north + R"("})", pub_).status, 200);
  // Adding the same tag twice succeeds, and the list below must not show it twice.
  ASSERT_EQ(call("POST", tags, R"({"tag_id":")" + north + R"("})", pub_).status, 200);
  // Adding North links its ancestor West as well, but not Sales, which is a category.
  EXPECT_EQ(tagNames(tags, pub_), (std::vector<std::string>{"West", "North"}));
  // A category cannot be put on content (79). A tag that does not exist gives 158 here, not the
  // 157 used for a missing parent.
  EXPECT_EQ(call("POST", tags, R"({"tag_id":")" + sales + R"("})", pub_).code, 79);
  EXPECT_EQ(call("POST", tags, R"({"tag_id":"9999"})", pub_).code, 158);
  EXPECT_EQ(call("POST", tags, R"({"tag_id":7})", pub_).code, 121);

  // The tag's items the caller may see; a category's list is empty.
  EXPECT_EQ(call("GET", "/tags/" + west + "/content", "", pub_).body.size(), 1u);
  EXPECT_EQ(call("GET", "/tags/" + west + "/content", "", admin_).body.size(), 1u);
  // An item the caller may not see is left out of the list without an error, so the viewer gets an
  // empty array.
  EXPECT_EQ(call("GET", "/tags/" + west + "/content", "", viewer_).body, json::array());
  EXPECT_EQ(call("GET", "/tags/" + sales + "/content", "", admin_).body, json::array());

  // Removing West takes its descendant North off the item as well.
  ASSERT_EQ(call("DELETE", tags + "/" + west, "", admin_).status, 200);
  EXPECT_EQ(tagNames(tags, pub_), std::vector<std::string>{});
  // The tag still exists but is no longer on the item; removing it again succeeds.
  EXPECT_EQ(call("DELETE", tags + "/" + west, "", pub_).status, 200);

  // Links the item once more, so that deleting the tree has links to clear.
  ASSERT_EQ(call("POST", tags, R"({"tag_id":")" + north + R"("})", pub_).status, 200);
  // The tree is now Sales over West and East, with North below West: three descendants and the
  // root, hence the four audit entries expected below.
  make("East", sales);
  EXPECT_EQ(call("DELETE", "/tags/" + sales, "", pub_).code, 22);
  ASSERT_EQ(call("DELETE", "/tags/" + sales, "", admin_).status, 204);
  EXPECT_EQ(call("DELETE", "/tags/" + sales, "", admin_).code, 4);
  EXPECT_EQ(tagNames(tags, pub_), std::vector<std::string>{});
  std::vector<std::string> all = audits();
  // Must stop the test when it fails, since end() - 4 would otherwise point before the start of
  // the vector.
  ASSERT_GE(all.size(), 4u);
  // Just the last four are compared, because the filter may also match entries from earlier steps.
  // The root comes last, after its whole subtree.
  EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()),
            (std::vector<std::string>{"remove_tag_descendant", "remove_tag_descendant", "remove_tag_descendant",
                                      "remove_tag"}));
  std::string north_entry;
  // The first descendant entry is North's: the deepest tag goes before its parent, so the text can
  // still name West.
  ASSERT_TRUE(store_->Get(north_entry, "SELECT event_desc FROM audit_logs WHERE action = 'remove_tag_descendant' "
                                       "ORDER BY id LIMIT 1"));
  EXPECT_EQ(north_entry, "Removed tag North with ID " + north + ", child of West with ID " + west);
}

HALYARD_INSTANTIATE_BACKENDS(TagApiTest);

}  // namespace
}  // namespace halyard::api::tags::v1
