/*
 * Runs the git record functions of the store against real backends, from creation and lookup
 * through fetch bookkeeping to deletion. The fixture opens a store and creates apps, and each test
 * adds rows through CreateGitRecord and reads them back to check what a call changed and what it
 * left alone. Two tests need no rows: they check the JSON form of a record and the cache directory
 * derived from its URL. The last one rebuilds an older schema by hand and reopens the store to run
 * the upgrade.
 */
#include "store/git_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/content_config.h"
#include "store/testing/content_test_fixture.h"

namespace halyard::store {
namespace {

using testing::ApiCode;
using testing::ValueOf;
using ::testing::UnorderedElementsAre;

class GitRecordsTest : public testing::ContentTest {
 protected:
  // CreateGitRecord fills in g.Id, so the returned record can be used for lookups. The check is an
  // EXPECT because an ASSERT cannot be used in a function that returns a value.
  GitRecord NewGit(int64_t appId, const std::string& url, bool enabled, TimePoint fetched) {
    GitRecord g;
    g.AppId = appId;
    g.RepositoryURL = url;
    g.Branch = "main";
    g.LastKnownCommit = "abc123";
    g.LastFetchedTime = fetched;
    g.ContentPath = "apps/report";
    g.Enabled = enabled;
    Status s = CreateGitRecord(*store_, g);
    EXPECT_TRUE(s) << s.error().Message();
    return g;
  }
  // Reduces rows to their ids so that a matcher can compare them in any order.
  static std::vector<int64_t> Ids(const std::vector<GitRecord>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.Id.Int64());
    return out;
  }
};

TEST_P(GitRecordsTest, RowsFollowTheirFetchesPerRepositoryAndBranch) {
  AppRecord a = NewApp("a");
  AppRecord b = NewApp("b");
  TimePoint now = IdentityNow();
  GitRecord on = NewGit(a.Id, "https://git.example.com/team/repo.git", true, now - std::chrono::hours(2));
  // Shares repository and branch with the first row but is disabled, and its fetch time lies one
  // second ahead so that even a zero age does not select it.
  GitRecord off = NewGit(b.Id, "https://git.example.com/team/repo.git", false, now + std::chrono::seconds(1));
  EXPECT_GT(on.Id.Int64(), 0);
  GitRecord back = ValueOf(GetGitRecordByAppId(*store_, a.Id));
  EXPECT_EQ(back.LastFetchedTime, on.LastFetchedTime);
  EXPECT_EQ(back.ContentPath, "apps/report");
  EXPECT_EQ(ValueOf(GetGitRecordById(*store_, off.Id)).AppId, b.Id);

  // With age zero the row fetched two hours ago qualifies and the one from the future does not.
  // Being disabled is not what excludes it: the upgrade test gets a disabled row from this same
  // call.
  EXPECT_THAT(Ids(ValueOf(ListGitRecordsOlderThan(*store_, Duration()))), UnorderedElementsAre(on.Id.Int64()));
  EXPECT_TRUE(ValueOf(ListGitRecordsOlderThan(*store_, Duration(std::chrono::hours(3)))).empty());
  EXPECT_EQ(ValueOf(ListGitRecordsByRepositoryURLAndBranch(*store_, on.RepositoryURL, "main")).size(), 2u);
  EXPECT_TRUE(ValueOf(ListGitRecordsByRepositoryURLAndBranch(*store_, on.RepositoryURL, "dev")).empty());

  // Both rows match the URL and branch, yet only the enabled one may take the error.
  ASSERT_TRUE(UpdateGitRecordsFetchError(*store_, on.RepositoryURL, "main", "fatal: unreachable"));
  EXPECT_EQ(ValueOf(GetGitRecordById(*store_, on.Id)).LastError, "fatal: unreachable");
  EXPECT_EQ(ValueOf(GetGitRecordById(*store_, off.Id)).LastError, "");
  TimePoint fetched = IdentityNow();
  // A successful fetch must also clear the error recorded just before.
  ASSERT_TRUE(UpdateGitRecordsFetchSuccess(*store_, on.RepositoryURL, "main", "def456", fetched));
  GitRecord updated = ValueOf(GetGitRecordById(*store_, on.Id));
  EXPECT_EQ(updated.LastKnownCommit, "def456");
  EXPECT_EQ(updated.LastFetchedTime, fetched);
  EXPECT_EQ(updated.LastError, "");
  EXPECT_EQ(ValueOf(GetGitRecordById(*store_, off.Id)).LastKnownCommit, "abc123");

  off.LastError = "fetch failed";
  off.Enabled = true;
  ASSERT_TRUE(UpdateGitRecordFetch(*store_, off));
  off.Branch = "dev";
  ASSERT_TRUE(UpdateGitRecord(*store_, off));
  EXPECT_EQ(ValueOf(GetGitRecordById(*store_, off.Id)).Branch, "dev");

  // No row has id 999: updates answer 18, a lookup 4, and a delete that finds nothing 17.
  GitRecord missing = off;
  missing.Id = GitRecordId(999);
  EXPECT_EQ(ApiCode(UpdateGitRecord(*store_, missing)), 18);
  EXPECT_EQ(ApiCode(UpdateGitRecordFetch(*store_, missing)), 18);
  EXPECT_EQ(ApiCode(GetGitRecordById(*store_, missing.Id)), 4);
  ASSERT_TRUE(DeleteGitRecordByAppId(*store_, b.Id));
  EXPECT_EQ(ApiCode(DeleteGitRecordByAppId(*store_, b.Id)), 17);
  EXPECT_EQ(ApiCode(GetGitRecordByAppId(*store_, b.Id)), 4);

  // Rows go with their item.
  ASSERT_TRUE(store_->Exec(store_->Rebind("DELETE FROM apps WHERE id = ?"), a.Id));
  // The row of b was deleted above, so the one that had to disappear with its app is a's.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM git"), 0);
}

TEST_P(GitRecordsTest, QueuePayloadRoundTripsUnderFieldNames) {
  GitRecord g;
  g.Id = GitRecordId(4);
  g.AppId = 9;
  g.RepositoryURL = "https://h/r.git";
  g.Branch = "main";
  g.LastKnownCommit = "c0ffee";
  // Microseconds since the epoch; the last six digits, 123456, must survive as the fraction of the
  // second in the JSON text.
  g.LastFetchedTime = TimePoint(std::chrono::microseconds(1714571100123456));
  g.ContentPath = ".";
  g.Enabled = true;
  g.LastError = "it's \"bad\"";
  std::string json = ValueOf(g.MarshalJSON());
  EXPECT_EQ(json,
            "{\"Id\":4,\"AppId\":9,\"RepositoryURL\":\"https://h/r.git\",\"Branch\":\"main\",\"LastKnownCommit\":"
            "\"c0ffee\",\"LastFetchedTime\":\"2024-05-01T13:45:00.123456Z\",\"ContentPath\":\".\",\"Enabled\":true,"
            "\"LastError\":\"it's \\\"bad\\\"\"}");
  GitRecord back;
  ASSERT_TRUE(back.UnmarshalJSON(json));
  // Comparing the text again covers every field at once.
  EXPECT_EQ(ValueOf(back.MarshalJSON()), json);
  EXPECT_FALSE(back.UnmarshalJSON("[1]"));
}

TEST_P(GitRecordsTest, RepositoryDirectoriesStayInTheGitCache) {
  // Replaces the settings for this test; the reset at the end is reached even after a mismatch,
  // since EXPECT does not return.
  SetContentSettingsSource([] { return ContentSettings{"/var/lib/data", false}; });
  struct Case {
    const char* url;
    // A null want means the URL must be refused. Otherwise the directory is named by the host
    // without its port, then by a hash, so dots in the path do no harm while a host of dots, plain
    // or percent-encoded, would climb out of the cache.
    const char* want;
  } cases[] = {
      {"https://git.example.com:8443/team/sub/repo.git", "/var/lib/data/git/git.example.com/bdee5d4b9659b89356a5e7fc640491d1897730922c814896f08ee2b16cf96118"},
      {"https://h/a/../b", "/var/lib/data/git/h/4b3bf30961f9d949692948898ccc918846b2b202c4f9da8338d1464b292b720d"},
      {"https://../x", nullptr},
      {"https://%2e%2e/x", nullptr},
      {"https://../apps", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    GitRecord g;
    g.RepositoryURL = c.url;
    auto dir = g.RepositoryDir();
    if (c.want == nullptr) {
      EXPECT_FALSE(dir) << *dir;
    } else {
      EXPECT_EQ(ValueOf(dir), c.want);
    }
  }
  SetContentSettingsSource(nullptr);
}

TEST_P(GitRecordsTest, OneRecordPerItemAndTheUpgradeKeepsTheNewest) {
  AppRecord a = NewApp("a");
  AppRecord b = NewApp("b");
  NewGit(a.Id, "https://h/one.git", true, {});
  GitRecord second;
  second.AppId = a.Id;
  Status refused = CreateGitRecord(*store_, second);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isUniqueConstraintError(refused.error())) << refused.error().Message();

  // A database of the previous version, where nothing stopped a second row.
  ASSERT_TRUE(store_->Exec("DROP INDEX git_app"));
  // Same index name but not unique, so the next two rows for a are accepted.
  ASSERT_TRUE(store_->Exec("CREATE INDEX git_app ON git (app_id)"));
  NewGit(a.Id, "https://h/two.git", true, {});
  GitRecord newest = NewGit(a.Id, "https://h/three.git", false, {});
  GitRecord other = NewGit(b.Id, "https://h/other.git", true, {});
  // Version 1 makes the next open run the upgrade; the old store is released before that.
  ASSERT_TRUE(store_->Exec("UPDATE store_metadata SET current_schema_version = 1"));
  store_.reset();
  store_ = OpenStore();
  ASSERT_NE(store_, nullptr);
  // Four rows went in, three for a and one for b. One per app remains, and for a it is the newest
  // although it is disabled.
  EXPECT_EQ(Ids(ValueOf(ListGitRecordsOlderThan(*store_, Duration(0)))).size(), 2u);
  EXPECT_EQ(ValueOf(GetGitRecordByAppId(*store_, a.Id)).Id, newest.Id);
  EXPECT_EQ(ValueOf(GetGitRecordByAppId(*store_, b.Id)).Id, other.Id);
  // The upgrade must also have brought the unique index back.
  EXPECT_FALSE(CreateGitRecord(*store_, second));
}

HALYARD_INSTANTIATE_BACKENDS(GitRecordsTest);

}  // namespace
}  // namespace halyard::store
