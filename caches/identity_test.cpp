/*
 * Runs the cached identity, access and key lookups against a real store and checks that a revoked
 * right is gone at the very next lookup. A non-blocking scope serves as the probe: inside it a
 * lookup succeeds when memory holds a current answer and fails with ErrWouldBlock when it would
 * have to read the store. That tells a cached answer from a fresh one without counting queries.
 */
#include "caches/identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "caches/access.h"
#include "caches/cache_test_fixture.h"
#include "caches/keys.h"
#include "store/apikeys.h"
#include "store/groups.h"
#include "store/identity_config.h"
#include "store/testing/identity_test_fixture.h"
#include "store/users.h"
#include "util/blocking.h"

namespace halyard::caches {
namespace {

using testing::CacheTest;

// The answer of a lookup as text, its error's message when it failed.
template <class T, class Show>
std::string shown(const Result<T>& r, Show show) {
  // Turning answers of different types into text lets one table of cases compare them all.
  return r ? show(*r) : "error: " + r.error().Message();
}

class IdentityCacheTest : public CacheTest {
 protected:
  // A failed ASSERT leaves this function and not the test that called it; the test goes on, marked
  // as failed.
  void exec(const std::string& sql, int64_t id) {
    auto r = store_->Exec(store_->Rebind(sql), id);
    ASSERT_TRUE(r) << r.error().Message();
  }
};

TEST_P(IdentityCacheTest, RevocationsReachTheNextLookupAtOnce) {
  auto viewer = MakeUser("viewer");
  auto doomed = MakeUser("doomed");
  auto group = MakeGroup("readers", viewer);
  auto app = MakeApp(viewer.PrincipalId, "item");
  Permit(viewer.PrincipalId, app.Id, "viewer");
  Permit(group.PrincipalId, app.Id, "viewer");
  store::CookieRecord cookie;
  cookie.CookieKey = "session-of-doomed";
  cookie.UserId = doomed.Id;
  cookie.Provider = "password";
  cookie.XsrfToken = "x";
  cookie.ExpiresTime = store::IdentityNow() + std::chrono::hours(1);
  ASSERT_TRUE(store::CreateCookieRecord(*store_, cookie));
  store::APIKeyRecord key;
  key.Name = "k";
  key.UserId = doomed.Id;
  key.UserRole = "viewer";
  // The record gets its Id and Key here; the scopes and the lookups below depend on them.
  ASSERT_TRUE(store::CreateKey(*store_, key));
  ASSERT_TRUE(store::SetKeyScopes(*store_, key.Id, {"a"}));
  settle();

  // One kind of answer: how to look it up, the write that changes it, and the text expected on
  // either side of that write.
  struct Case {
    std::string name;
    std::function<std::string()> lookup;
    std::function<void()> revoke;
    std::string before, after;
  };
  // The cases run in this order on the same records, and each must still find its before text. The
  // group is renamed while viewer belongs to it; with the membership removed first, the list would
  // be empty and "readers" never seen. Removing doomed comes last, as it takes the key and the
  // cookie along.
  const Case cases[] = {
      {"a user's role",
       [&] { return shown(caches::GetUserRecord(*store_, viewer.Id), [](auto& u) { return u.UserRole; }); },
       [&] { exec("UPDATE users SET user_role = 'publisher' WHERE id = ?", viewer.Id); }, "viewer", "publisher"},
      {"a user by GUID",
       [&] { return shown(caches::GetUserByGuid(*store_, viewer.Guid), [](auto& u) { return u.Username; }); },
       [&] { exec("UPDATE users SET username = 'renamed' WHERE id = ?", viewer.Id); }, "viewer", "renamed"},
      {"a user's groups",
       [&] {
         // An empty list shows as empty text, since front() on an empty vector is undefined.
         return shown(caches::ListUserGroups(*store_, viewer.Id),
                      [](auto& l) { return l.empty() ? std::string() : l.front().Name; });
       },
       [&] { exec("UPDATE groups SET name = 'renamed' WHERE id = ?", group.Id.Int64()); }, "readers", "renamed"},
      {"a group membership",
       [&] {
         // Both provider keys come from the records made at the start, so the lookup builds the
         // same cache key before and after the removal.
         return shown(caches::IsMemberInGroups(*store_, viewer.ProviderKey, {group.ProviderKey}),
                      [](bool m) { return m ? "member" : "not"; });
       },
       [&] { ASSERT_TRUE(store::RemoveGroupMember(*store_, group.Id, viewer.Id)); }, "member", "not"},
      {"the users of an access list",
       [&] { return shown(caches::GetAppUsers(*store_, app.Id), [](auto& l) { return std::to_string(l.size()); }); },
       [&] { exec("DELETE FROM permissions WHERE principal_id = ?", viewer.PrincipalId.Int64()); }, "1", "0"},
      {"the groups of an access list",
       [&] { return shown(caches::GetAppGroups(*store_, app.Id), [](auto& l) { return std::to_string(l.size()); }); },
       [&] { exec("DELETE FROM permissions WHERE principal_id = ?", group.PrincipalId.Int64()); }, "1", "0"},
      {"a key's scopes",
       [&] {
         return shown(caches::GetKeyScopes(*store_, key.Id), [](auto& l) { return l.empty() ? std::string() : l.front(); });
       },
       [&] { ASSERT_TRUE(store::SetKeyScopes(*store_, key.Id, {"b"})); }, "a", "b"},
      // Removing the user removes its cookies and keys by cascade.
      {"a session cookie",
       [&] { return shown(caches::GetCookieRecord(*store_, cookie.CookieKey), [](auto& c) { return c.Provider; }); },
       [&] { ASSERT_TRUE(store::RemoveUserById(*store_, doomed.Id)); }, "password",
       "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This first lookup also fills the cache; the scope below could not load the answer itself.
    ASSERT_EQ(c.lookup(), c.before);
    {
      util::NonBlockingScope scope;
      EXPECT_EQ(c.lookup(), c.before) << "answered from memory";
    }
    change(c.revoke);
    {
      util::NonBlockingScope scope;
      // Neither the old answer nor a new one may come back here: the entry is stale, and reading
      // the store is not allowed.
      EXPECT_EQ(c.lookup(), "error: " + util::ErrWouldBlock.Message());
    }
    // A prefix is compared because the cookie case expects just "error: ", whatever message the
    // store gives after it.
    EXPECT_TRUE(c.lookup().starts_with(c.after)) << c.lookup();
  }
  // The last case removed the key's owner, so the key must have gone with it.
  auto gone = caches::LookupKey(*store_, key.Key);
  EXPECT_FALSE(gone) << "a key of a removed user";
}

TEST_P(IdentityCacheTest, KeyFromMemorySaysSoAndWaitsOffTheIOThreadOnly) {
  auto owner = MakeUser("owner");
  store::APIKeyRecord key;
  key.Name = "k";
  key.UserId = owner.Id;
  key.UserRole = "viewer";
  ASSERT_TRUE(store::CreateKey(*store_, key));
  settle();
  auto first = caches::LookupKey(*store_, key.Key);
  ASSERT_TRUE(first) << first.error().Message();
  // The store checked the key in this lookup, so the caller owes no pause.
  EXPECT_FALSE(first->FromMemory);
  {
    util::NonBlockingScope scope;
    auto hit = caches::LookupKey(*store_, key.Key);
    ASSERT_TRUE(hit) << hit.error().Message();
    EXPECT_TRUE(hit->FromMemory);
    EXPECT_EQ(hit->Record->Id, key.Id);
    // The record is in memory, as the hit above shows, yet this call refuses: it would have to
    // sleep before answering.
    EXPECT_TRUE(errors::Is(caches::GetKeyByKey(*store_, key.Key).error(), util::ErrWouldBlock)) << "it cannot wait there";
  }
  auto got = caches::GetKeyByKey(*store_, key.Key);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Id, key.Id);
}

// Tests written with TEST_P run only for the parameters they are instantiated with.
HALYARD_INSTANTIATE_BACKENDS(IdentityCacheTest);

}  // namespace
}  // namespace halyard::caches
