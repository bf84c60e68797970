/*
 * Runs sweeps over items with known bundles and checks which rows, directories and audit entries
 * are left. Bundles are addressed by their index in the order they were made, so index 0 is the
 * oldest and the last one is active. Hooks on the remover change the database in the middle of a
 * sweep, which plays a second server or a deploy without threads; the last test uses two real
 * stores and threads instead.
 */
#include "apps/bundle_janitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "store/audit.h"
#include "store/content_config.h"
#include "store/identity_config.h"
#include "store/testing/content_test_fixture.h"
#include "util/testing/fs.h"
#include "zqlog/test_support.h"

namespace halyard::apps {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The real remover with a step run before the removal of chosen bundles.
class hookedRemover final : public bundles::BundleService {
 public:
  hookedRemover(std::shared_ptr<store::Store> s) : real_(bundles::NewBundleRemover(std::move(s))) {}
  // A hook that fails replaces the removal with its error; after a hook that succeeds the real
  // removal still runs.
  Status RemoveBundle(store::storetypes::BundleId id) override {
    if (auto it = hooks.find(id.Int64()); it != hooks.end()) {
      Status st = it->second();
      if (!st) return st;
    }
    return real_->RemoveBundle(id);
  }
  std::map<int64_t, std::function<Status()>> hooks;
  std::unique_ptr<bundles::BundleService> real_;
};

class BundleJanitorTest : public store::testing::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    const std::string data = TempDir() + "/data";
    data_ = data;
    // Captures a copy of the path, so the source doesn't depend on the fixture object.
    store::SetContentSettingsSource([data] { return store::ContentSettings{.DataDir = data}; });
  }
  void TearDown() override {
    store::SetContentSettingsSource({});
    ContentTest::TearDown();
  }
  // n bundles of a new item, each with its directory; the last is active.
  std::vector<store::BundleRecord> Item(const std::string& name, int n, store::AppRecord* out = nullptr) {
    store::AppRecord app = NewApp(name);
    std::vector<store::BundleRecord> made;
    for (int i = 0; i < n; i++) {
      // Made one after another, so the index follows the age that the sweep goes by.
      made.push_back(NewBundle(app.Id));
      util::testing::WriteFile(made.back().DirPath() + "/app.py", "x");
    }
    app = Activate(app, made.back());
    if (out != nullptr) *out = app;
    return made;
  }
  // A failed read also counts as absent, since the error isn't looked at.
  bool Exists(const store::BundleRecord& b) { return store::GetBundle(*store_, b.Id).has_value(); }
  // Ascending order puts the first removal at index 0. The limit of 1000 is far above the entries
  // made here, so counts aren't cut short. A failed read marks the test as failed and gives an
  // empty list, because ASSERT macros can't be used in a function that returns a value.
  std::vector<store::ActionEntry> Audits() {
    store::GetAuditLogsParams p;
    p.Limit = 1000;
    p.AscOrder = true;
    auto r = store::GetAuditLogs(*store_, p);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<store::ActionEntry>{};
  }
  std::string data_;
};

TEST_P(BundleJanitorTest, KeepsTheNewestUnusedBundlesBesideActiveAndVariantBundles) {
  zqlog::testing::DefaultLoggerCapture log;
  store::AppRecord app;
  // Of the seven, b[6] is active and b[0] is given to a variant below, which leaves five unused.
  auto b = Item("five-unused", 7, &app);
  // The oldest belongs to a variant: never counted, never removed.
  ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO variants (app_id, bundle_id, key, name, created_time, owner_id) "
                                          "VALUES (?, ?, 'k1', 'v', ?, ?)"),
                           app.Id, b[0].Id, store::SqlValue::Time(store::IdentityNow()), owner_.Id));
  // Has no variant, so six of its seven are unused and a limit of 2 removes four.
  auto b2 = Item("other", 7);
  hookedRemover remover(store_);

  // A limit of 0 must remove nothing; an audit entry from this sweep would also upset the total
  // counted later.
  ASSERT_TRUE(SweepBundles(*store_, remover, 0));
  for (const auto& x : b) EXPECT_TRUE(Exists(x));

  // b[1..5] are unused: the three oldest of them go; b[6] is active.
  ASSERT_TRUE(SweepBundles(*store_, remover, 2));
  struct Case {
    store::BundleRecord bundle;
    bool kept;
  } cases[] = {{b[0], true},  {b[1], false}, {b[2], false}, {b[3], false},
               {b[4], true}, {b[5], true},   {b[6], true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle.Id.Int64());
    EXPECT_EQ(Exists(c.bundle), c.kept);
    EXPECT_EQ(fs::exists(c.bundle.DirPath()), c.kept);
  }
  std::vector<store::ActionEntry> audits = Audits();
  // 5 - 2 from the first item and 6 - 2 from the second.
  ASSERT_EQ(audits.size(), 3u + 4u);
  // The first item has the lower id and b[1] is its oldest unused bundle, so the first entry is
  // for b[1].
  EXPECT_EQ(audits[0].Action, "remove_bundle");
  EXPECT_EQ(audits[0].UserDescription, "Obsolete bundle remover");
  EXPECT_EQ(audits[0].EventDescription,
            Sprintf("Removed bundle %d from app %s (%s)", b[1].Id.Int64(), app.Guid.String(), app.AuditIdentifier()));
  EXPECT_THAT(log.Text(), HasSubstr(Sprintf("Cleaning up old unused bundle %d for app %d", b[1].Id.Int64(), app.Id)));
  EXPECT_EQ(store::GetAllInactiveAppBundles(*store_, b2.back().AppId)->size(), 2u);
}

TEST_P(BundleJanitorTest, RemovalRechecksTheBundleAndGoesOnAfterAFailure) {
  zqlog::testing::DefaultLoggerCapture log;
  store::AppRecord app;
  // b[5] is active and five are unused, so with a limit of 1 the sweep picks b[0] to b[3] and
  // leaves b[4].
  auto b = Item("busy", 6, &app);
  hookedRemover remover(store_);
  // While b[0] goes, b[1] is deployed again and another server removes b[2];
  // b[3] cannot be removed.
  remover.hooks[b[0].Id.Int64()] = [&]() -> Status {
    // Changes the stored record while the sweep still holds the old one naming b[5], so the
    // comparison in memory passes for b[1] and the fresh query has to catch it.
    store::AppRecord again = app;
    again.BundleId = store::NullInt64{b[1].Id.Int64(), true};
    return store::UpdateAppRecord(*store_, again);
  };
  // Must never run: its message would reach the log as a failed removal, and the check for "was
  // removed" below would find it.
  remover.hooks[b[1].Id.Int64()] = [] { return Status(Unexpected(errors::New("a deployed bundle was removed"))); };
  // Deletes the bundle first, so the real removal that follows finds it gone and its error has to
  // be taken as success.
  remover.hooks[b[2].Id.Int64()] = [&]() -> Status { return bundles::NewBundleRemover(store_)->RemoveBundle(b[2].Id); };
  remover.hooks[b[3].Id.Int64()] = [] { return Status(Unexpected(errors::New("disk on fire"))); };
  remover.hooks[b[4].Id.Int64()] = [] { return Status(Unexpected(errors::New("the newest unused bundle was removed"))); };

  // Succeeds although b[3] fails, since one bundle's failure is logged and doesn't end the sweep.
  ASSERT_TRUE(SweepBundles(*store_, remover, 1));
  EXPECT_FALSE(Exists(b[0]));
  EXPECT_TRUE(Exists(b[1]));
  EXPECT_FALSE(Exists(b[2]));
  EXPECT_TRUE(Exists(b[3]));
  EXPECT_TRUE(Exists(b[4]));
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr(Sprintf("Couldn't remove bundle %d for app %d: disk on fire", b[3].Id.Int64(), app.Id)));
  EXPECT_THAT(text, Not(HasSubstr(Sprintf("Couldn't remove bundle %d", b[2].Id.Int64()))));
  EXPECT_THAT(text, Not(HasSubstr("was removed")));
  // Only this server's own removal is audited.
  EXPECT_EQ(Audits().size(), 1u);
}

TEST_P(BundleJanitorTest, TwoServersSweepingTogetherRemoveEachBundleOnce) {
  if (!IsPostgres()) GTEST_SKIP() << "servers share a database on PostgreSQL";
  zqlog::testing::DefaultLoggerCapture log;
  std::vector<std::vector<store::BundleRecord>> items;
  // Twelve bundles are one active and eleven unused; with a limit of 2, indexes 0 to 8 go, and 9,
  // 10 and the active 11 stay.
  for (int i = 0; i < 4; i++) items.push_back(Item("shared-" + std::to_string(i), 12));
  std::shared_ptr<store::Store> other = OpenStore();
  ASSERT_NE(other, nullptr);
  std::vector<std::thread> servers;
  // Both threads hold their own reference to a store and build their own remover, as two servers
  // would. A server that lists an item late computes a smaller excess: with 3 already gone, 8 - 2
  // = 6 are left to remove, so the newest two are still kept.
  for (const std::shared_ptr<store::Store>& s : {store_, other}) {
    servers.emplace_back([s] {
      auto remover = bundles::NewBundleRemover(s);
      EXPECT_TRUE(SweepBundles(*s, *remover, 2));
    });
  }
  for (auto& t : servers) t.join();
  for (const auto& item : items) {
    for (size_t i = 0; i < item.size(); i++) EXPECT_EQ(Exists(item[i]), i >= 9) << i;
  }
  // 36 entries and not 72: the server that comes second to a bundle writes none.
  EXPECT_EQ(Audits().size(), 4u * 9u);
  // Losing the race for a bundle is normal and must not be logged as an error.
  EXPECT_THAT(log.Text(), Not(HasSubstr("level=error")));
}

HALYARD_INSTANTIATE_BACKENDS(BundleJanitorTest);

}  // namespace
}  // namespace halyard::apps
