/*
 * Checks that the cached content lookups never return an outdated record, on each configured store
 * backend. A non-blocking scope serves as the probe: inside it a lookup succeeds only from memory,
 * so the tests can tell a cached answer from a fresh read.
 */
#include "caches/content.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "caches/cache_test_fixture.h"
#include "store/testing/identity_test_fixture.h"
#include "util/blocking.h"

namespace halyard::caches {
namespace {

using testing::CacheTest;

class ContentCacheTest : public CacheTest {
 protected:
  // Returns only after the watch has echoed the write. A late echo would outdate an entry loaded
  // in the meantime, and the lookup expected to come from memory would fail.
  void rename(int64_t id, const std::string& name) {
    change([&] {
      auto r = store_->Exec(store_->Rebind("UPDATE apps SET name = ? WHERE id = ?"), name, id);
      ASSERT_TRUE(r) << r.error().Message();
    });
  }
};

TEST_P(ContentCacheTest, EveryLookupSeesTheNextChangeAtOnce) {
  auto owner = MakeUser("owner");
  store::AppRecord app = MakeApp(owner.PrincipalId, "first");
  store::VanityRecord vanity;
  vanity.AppId = app.Id;
  vanity.PathPrefix = "/first/";
  ASSERT_TRUE(store::CreateVanityRecord(*store_, vanity));
  settle();

  struct Case {
    std::string name;
    std::function<Result<std::string>()> lookup;
  };
  const Case cases[] = {
      {"by GUID", [&]() -> Result<std::string> {
         HY_TRY_ASSIGN(auto a, caches::GetAppByGuid(*store_, app.Guid));
         return a.Name;
       }},
      {"by id", [&]() -> Result<std::string> {
         HY_TRY_ASSIGN(auto a, caches::GetAppRecord(*store_, app.Id));
         return a.Name;
       }},
      {"by vanity path", [&]() -> Result<std::string> {
         HY_TRY_ASSIGN(auto v, caches::GetAppRecordByVanityPathPrefix(*store_, "/first/page/"));
         return v.App.Name;
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name per round, "name 0" and then "name 1", so an entry left from an earlier round
    // can't match by chance.
    const std::string before = "name " + std::to_string(round++);
    rename(app.Id, before);
    EXPECT_EQ(c.lookup().value_or("?"), before);
    {
      util::NonBlockingScope scope;
      EXPECT_EQ(c.lookup().value_or("?"), before) << "answered from memory";
    }
    // Outdates the entry just proved to be in memory; the next lookup must refuse rather than
    // return the old name.
    rename(app.Id, before + " renamed");
    {
      util::NonBlockingScope scope;
      auto stale = c.lookup();
      ASSERT_FALSE(stale) << *stale;
      EXPECT_TRUE(errors::Is(stale.error(), util::ErrWouldBlock));
    }
    EXPECT_EQ(c.lookup().value_or("?"), before + " renamed");
  }

  // No settle follows, so the removal alone has to outdate the cached path.
  ASSERT_TRUE(store::RemoveVanityRecord(*store_, vanity.Id));
  EXPECT_EQ(store::testing::ApiCode(caches::GetAppRecordByVanityPathPrefix(*store_, "/first/page/")), 4)
      << "a removed path";
}

TEST_P(ContentCacheTest, TransactionsReadTheirOwnWrites) {
  auto owner = MakeUser("owner");
  store::AppRecord app = MakeApp(owner.PrincipalId, "before");
  // Fills the cache with "before", the value that the transaction and the read after its commit
  // must both avoid.
  ASSERT_TRUE(caches::GetAppRecord(*store_, app.Id));
  Status s = store::InNewTransaction(*store_, [&](store::Store& tx) -> Status {
    HY_TRY(tx.Exec(tx.Rebind("UPDATE apps SET name = 'inside' WHERE id = ?"), app.Id));
    HY_TRY_ASSIGN(auto seen, caches::GetAppRecord(tx, app.Id));
    EXPECT_EQ(seen.Name, "inside");
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(caches::GetAppRecord(*store_, app.Id).value().Name, "inside");
}

HALYARD_INSTANTIATE_BACKENDS(ContentCacheTest);

}  // namespace
}  // namespace halyard::caches
