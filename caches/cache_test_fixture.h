// The fixture of the cache tests: the identity fixture with its handle's
// caches made and live, and a wait for the watch's echo of this process's
// own writes. Tests of callers of the caches use the two waits on their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "caches/handle_caches.h"
#include "store/store.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::caches::testing {

// Waits until the caches of store's handle are made and answer from memory.
inline void WaitUntilLive(store::Store& store) {
  ASSERT_NE(CachesFor(store), nullptr);
  auto& gens = *store.SqlDB()->Generations();
  for (int i = 0; i < 500 && !gens.Live(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(gens.Live());
}

// Quiet for longer than the watch's period: its report of the last write
// has come (the notification, or the next data_version check), which bumps
// the tables once more, so what was loaded before it would be read again.
inline void Settle(store::Store& store) {
  auto all = store.SqlDB()->Generations()->Watch({"principals", "users", "groups", "groups_users", "api_keys",
                                                  "api_key_scopes", "cookies", "apps", "permissions", "vanities"});
  uint64_t seen = all.Now();
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(150)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (all.Now() != seen) {
      seen = all.Now();
      quietSince = std::chrono::steady_clock::now();
    }
  }
}

class CacheTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    WaitUntilLive(*store_);
  }
  // Runs write and waits until the watch has reported it too.
  void change(const std::function<void()>& write) {
    write();
    settle();
  }
  void settle() { Settle(*store_); }
};

}  // namespace halyard::caches::testing
