/*
 * Runs the item search against a real store with a small, fixed set of items and checks who finds
 * what. SetUp builds users, a group, items, tags and side rows so that each search rule has an
 * item it should find and one it should leave out. The tests then go mostly through Names, which
 * compares sorted item names, and reach for the statement builder or the raw page where text,
 * roles or order matter.
 */
#include "search/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "store/tags.h"
#include "store/testing/content_test_fixture.h"
#include "store/testing/identity_rows_for_test.h"

namespace halyard::search {
namespace {

using store::AppRecord;
using store::NullInt64;
using store::NullString;
using store::UserRecord;

// Sets up alice, an ordinary user in one group, and an administrator, with six items between which
// the searches must choose.
class ContentSearchTest : public store::testing::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    alice_ = MakeUser("alice");
    admin_ = MakeUser("admin", "admin", "administrator");
    auto group = store::testing::InsertGroup(*store_, "team");
    store::testing::AddMember(*store_, group, store::testing::RowKey{alice_.Id, alice_.Guid});
    int64_t groupPrincipal = 0;
    // The group's principal id is read back from its row, because permissions are granted to
    // principals and not to groups.
    ASSERT_TRUE(store_->Get(groupPrincipal, store_->Rebind("SELECT principal_id FROM groups WHERE id = ?"), group.Id));

    sales_ = Item("sales-report", "acl", true, [](AppRecord& a) {
      a.Title = NullString{"Quarterly Sales", true};
      a.AppMode = worker::apptypes::AppMode::PythonDash;
      a.PyVersion = NullString{"3.11.4", true};
    });
    // alice holds two roles on this item, viewer herself and editor through her group. It must
    // still come up once, with the stronger role.
    Permit(alice_.PrincipalId, sales_.Id, "viewer");
    Permit(store::PrincipalRecordId(groupPrincipal), sales_.Id, "editor");
    // Together with "myxapp" this checks escaping: an unescaped _ in the keyword my_app would
    // match any character and find both.
    Item("my_app", "all", true, [](AppRecord& a) {
      a.RVersion = NullString{"4.2.1", true};
      a.ImageName = NullString{"my-UBUNTU-image", true};
      a.Locked = true;
    });
    AppRecord myx = Item("myxapp", "logged_in", true, [](AppRecord& a) {
      a.AppMode = worker::apptypes::AppMode::JupyterStatic;
      a.DefaultImageName = NullString{"debian", true};
    });
    // Restricted, owned by someone else and without a permission for alice, so only the
    // administrator finds it at first.
    pinned_ = Item("pinned", "acl", true, [](AppRecord& a) { a.ContentCategory = "cairn"; });
    // Never deployed and owned by alice: the one item without a bundle, needed for not:published
    // and for negated filters that must keep NULL columns.
    AppRecord own = Item("alice-own", "acl", false, [&](AppRecord& a) { a.PrincipalId = alice_.PrincipalId; });
    // The % in the name shows whether the keyword 50% is taken literally.
    AppRecord off = Item("50% off", "all", true, [](AppRecord&) {});

    Run("INSERT INTO bookmarks (user_id, content_guid) VALUES (?, ?)", {Int(alice_.Id), *store::ToSql(own.Guid)});
    Run("INSERT INTO vanities (app_id, path_prefix) VALUES (?, '/promo/')", {Int(off.Id)});
    Run("INSERT INTO git (app_id, repository_url, branch, last_known_commit, last_fetched_time, content_path, "
        "enabled, last_error) VALUES (?, 'https://example.com/org/widgets', 'main', 'abc', ?, '', ?, '')",
        {Int(myx.Id), *store::ToSql(store::IdentityNow()), store::SqlValue::Bool(true)});
    Run("INSERT INTO packages (bundle_id, language, name, version) VALUES (?, 'python', 'pandas', '1.5.3')",
        {Int(sales_.BundleId.Int64)});

    // Two tags share a name apart from its case, under different parents, and only the one below
    // Dept is assigned. A search by path has to tell them apart.
    store::TagRecord dept, finance, other, otherFinance;
    dept.Name = "Dept";
    ASSERT_TRUE(store::CreateTagRecord(*store_, dept));
    finance.Name = "Finance";
    finance.ParentId = NullInt64{dept.Id, true};
    ASSERT_TRUE(store::CreateTagRecord(*store_, finance));
    other.Name = "Other";
    ASSERT_TRUE(store::CreateTagRecord(*store_, other));
    otherFinance.Name = "finance";
    otherFinance.ParentId = NullInt64{other.Id, true};
    ASSERT_TRUE(store::CreateTagRecord(*store_, otherFinance));
    ASSERT_TRUE(store::AssignTagToApp(*store_, {finance.Id, sales_.Id}));
    engine_ = New(store_);
  }

  static store::SqlValue Int(int64_t v) { return store::SqlValue::Int(v); }
  void Run(const std::string& q, std::vector<store::SqlValue> args) {
    auto r = store_->ExecArgs(store_->Rebind(q), std::move(args));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // edit runs after the access type and bundle are set, so it can override them, and everything is
  // saved in one update.
  template <class F>
  AppRecord Item(const std::string& name, const std::string& access, bool deployed, F edit) {
    AppRecord app = NewApp(name);
    app.AccessType = access;
    if (deployed) app.BundleId = NullInt64{NewBundle(app.Id).Id.Int64(), true};
    edit(app);
    EXPECT_TRUE(store::UpdateAppRecord(*store_, app));
    return app;
  }
  // The page size of 100 is far above the number of items, so all matches fit on one page and
  // Total must equal the rows returned. Sorting makes the comparison independent of the search
  // order.
  std::vector<std::string> Names(const std::string& query, const UserRecord& who) {
    Options o;
    o.PageSize = 100;
    auto r = engine_->Content(query, who, o);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return {};
    }
    std::vector<std::string> out;
    for (const auto& a : r->Records) out.push_back(a.App.Name);
    EXPECT_EQ(r->Total, static_cast<int64_t>(out.size()));
    std::sort(out.begin(), out.end());
    return out;
  }

  UserRecord alice_, admin_;
  AppRecord sales_, pinned_;
  std::shared_ptr<Engine> engine_;
};

TEST_P(ContentSearchTest, KeywordsAndFiltersNarrowWhatTheSearcherMaySee) {
  // All but "pinned", which alice has no access to; a filter that is dropped must give back
  // exactly this list.
  const std::vector<std::string> visible = {"50% off", "alice-own", "my_app", "myxapp", "sales-report"};
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"", visible},
      {"my_app", {"my_app"}},
      {"SALES", {"sales-report"}},
      {"quarterly report", {"sales-report"}},
      {"50%", {"50% off"}},
      {"-sales", {"50% off", "alice-own", "my_app", "myxapp"}},
      {"promo", {"50% off"}},
      {"widgets", {"myxapp"}},
      {"org", {"myxapp"}},
      {"com", {}},
      {"owner:@ME", {"alice-own"}},
      {"-owner:owner,nobody", {"alice-own"}},
      {"type:app", {"sales-report"}},
      {"type:jupyter,cairn", {"myxapp"}},
      {"type:nosuchmode", {}},
      {"-type:nosuchmode", visible},
      {"tag:finance", {"sales-report"}},
      {"tag:Dept/Finance", {"sales-report"}},
      {"tag:Other/Finance", {}},
      {"tag:nothing", {}},
      {"-tag:nothing", visible},
      {"is:published", {"50% off", "my_app", "myxapp", "sales-report"}},
      {"not:published", {"alice-own"}},
      {"published:maybe", visible},
      {"published:true,false", visible},
      {"is:locked", {"my_app"}},
      {"is:bookmarked", {"alice-own"}},
      {"is:scheduled", {}},
      {"python:3", {"sales-report"}},
      {"python:3.11.4", {"sales-report"}},
      {"python:3.1", {}},
      {"python:true", {"sales-report"}},
      {"-r:4", {"50% off", "alice-own", "myxapp", "sales-report"}},
      {"image:UBUNTU", {"my_app"}},
      {"image:debian,ubuntu", {"my_app", "myxapp"}},
      {"-image:ubuntu", {"50% off", "alice-own", "myxapp", "sales-report"}},
      {"package:\"pandas>=1.5,<2\"", {"sales-report"}},
      {"package:pandas package:numpy", {}},
      {"package:nosuch", {}},
      {"package:\"pandas>=2\"", {}},
      {"-package:pandas", {"50% off", "alice-own", "my_app", "myxapp"}},
      {"pinned", {}},
  };
  // The pairs show the limits of each rule: python:3 finds 3.11.4 but python:3.1 does not, org
  // matches behind a slash while com inside the host does not, and published:maybe is ignored
  // rather than matching nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Names(c.query, alice_), c.want);
  }
}

TEST_P(ContentSearchTest, RolesAdministratorsAndGuids) {
  Options o;
  auto page = store::testing::ValueOf(engine_->Content("", alice_, o));
  std::map<std::string, std::string> roles;
  for (const auto& a : page.Records) roles[a.App.Name] = a.Role.Role;
  // The group's editor role wins over alice's own viewer role.
  EXPECT_EQ(roles["sales-report"], "editor");
  // An item open to all is listed even though no role is held on it.
  EXPECT_EQ(roles["my_app"], "none");
  EXPECT_THAT(Names("", admin_), ::testing::Contains("pinned"));
  EXPECT_EQ(Names("", admin_).size(), 6u);
  EXPECT_THAT(Names(pinned_.Guid.String(), admin_), ::testing::ElementsAre("pinned"));
  EXPECT_THAT(Names("{" + pinned_.Guid.String() + "}", admin_), ::testing::ElementsAre("pinned"));
  // Knowing the GUID does not help: the access condition is ANDed with it.
  EXPECT_THAT(Names(pinned_.Guid.String(), alice_), ::testing::IsEmpty());
  // A version-1 UUID is an ordinary keyword.
  EXPECT_THAT(Names("6ba7b810-9dad-11d1-80b4-00c04fd430c8", admin_), ::testing::IsEmpty());
}

// The searcher's groups are read through a cache: a membership given
// between two searches counts in the second.
TEST_P(ContentSearchTest, AGroupJoinedBetweenSearchesCounts) {
  EXPECT_THAT(Names("pinned", alice_), ::testing::IsEmpty());
  auto late = store::testing::InsertGroup(*store_, "late");
  int64_t latePrincipal = 0;
  ASSERT_TRUE(store_->Get(latePrincipal, store_->Rebind("SELECT principal_id FROM groups WHERE id = ?"), late.Id));
  Permit(store::PrincipalRecordId(latePrincipal), pinned_.Id, "viewer");
  // The group now has the role but alice is not yet in it. This search also reads her old
  // memberships, so the next one would fail if they were kept after she joins.
  EXPECT_THAT(Names("pinned", alice_), ::testing::IsEmpty());
  store::testing::AddMember(*store_, late, store::testing::RowKey{alice_.Id, alice_.Guid});
  EXPECT_THAT(Names("pinned", alice_), ::testing::ElementsAre("pinned"));
}

TEST_P(ContentSearchTest, PagesAndOrder) {
  Options o;
  // In ascending order the five names are 50% off, alice-own, my_app, myxapp and sales-report, so
  // the second page of two holds the third and fourth.
  o.PageNumber = 2;
  o.PageSize = 2;
  o.Sort = "name";
  o.Order = 2;
  auto page = store::testing::ValueOf(engine_->Content("", alice_, o));
  EXPECT_EQ(page.Total, 5);
  ASSERT_EQ(page.Records.size(), 2u);
  EXPECT_EQ(page.Records[0].App.Name, "my_app");
  EXPECT_EQ(page.Records[1].App.Name, "myxapp");
  // A page past the end is empty but not an error, and still reports the full total.
  o.PageNumber = 9;
  page = store::testing::ValueOf(engine_->Content("", alice_, o));
  EXPECT_EQ(page.Total, 5);
  EXPECT_TRUE(page.Records.empty());
  // Items without a title come after the titled one either way, on both
  // databases.
  for (int order : {1, 2}) {
    SCOPED_TRACE(order);
    Options byTitle;
    byTitle.Sort = "title";
    byTitle.Order = order;
    page = store::testing::ValueOf(engine_->Content("", alice_, byTitle));
    ASSERT_FALSE(page.Records.empty());
    // Only sales-report has a title, so it leads in both directions as long as the NULL titles
    // stay last.
    EXPECT_EQ(page.Records[0].App.Name, "sales-report");
  }
  // The default order puts bookmarks first.
  page = store::testing::ValueOf(engine_->Content("", alice_, Options{}));
  ASSERT_FALSE(page.Records.empty());
  EXPECT_EQ(page.Records[0].App.Name, "alice-own");
  EXPECT_TRUE(page.Records[0].Bookmarked);
}

TEST_P(ContentSearchTest, HostileQueriesStayOutOfTheStatement) {
  const std::string queries[] = {
      "MARKER'; DROP TABLE apps; --",
      "owner:MARKER\\\"x tag:\"MARKER,1\" type:MARKER",
      "MARKER\\\\%_ python:MARKER.1.2 r:MARKER image:MARKER package:MARKER>=1",
      "-MARKER is:MARKER",
  };
  // Every query carries the word MARKER in some value. It may appear among the arguments but not
  // in the statement or its order, and the search must still run.
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    auto st = store::testing::ValueOf(BuildContentStatement(*store_, q, alice_, Options{}));
    EXPECT_EQ(st.Sql.find("MARKER"), std::string::npos) << st.Sql;
    EXPECT_EQ(st.Order.find("MARKER"), std::string::npos);
    EXPECT_TRUE(engine_->Content(q, alice_, Options{}));
  }
  Options o;
  // An unknown sort key is replaced by the default column. The bookmark prefix is missing because
  // Sort is not empty.
  o.Sort = "name; DROP TABLE apps";
  auto st = store::testing::ValueOf(BuildContentStatement(*store_, "", alice_, o));
  EXPECT_EQ(st.Order, " ORDER BY apps.last_deployed_time DESC, apps.id DESC");
  // Keywords no stored text can hold match nothing, and negated exclude
  // nothing, alike on both databases.
  for (const std::string& q : {std::string("a\0b", 3), std::string("\xff\xfe"), std::string(64 * 1024, 'q')}) {
    EXPECT_THAT(Names(q, alice_), ::testing::IsEmpty());
    EXPECT_EQ(Names("-" + q, alice_).size(), 5u);
  }
  // All six items are still there after the queries above.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM apps"), 6);
}

// Runs every test of the class for each store backend, as the results have to agree between
// databases.
HALYARD_INSTANTIATE_BACKENDS(ContentSearchTest);

}  // namespace
}  // namespace halyard::search
