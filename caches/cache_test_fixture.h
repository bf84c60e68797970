// The fixture of the cache tests: the identity fixture with its handle's
// caches made and live, and a wait for the watch's echo of this process's
// own writes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "caches/handle_caches.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::caches::testing {

class CacheTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    ASSERT_NE(CachesFor(*store_), nullptr);
    auto& gens = *store_->SqlDB()->Generations();
    for (int i = 0; i < 500 && !gens.Live(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(gens.Live());
  }
  // Runs write and waits until the watch has reported it too (SQLite's
  // next data_version check, PostgreSQL's notifications), which bumps the
  // tables once more: what was loaded in between would be read again.
  void change(const std::function<void()>& write) {
    write();
    settle();
  }
  void settle() {
    auto all = store_->SqlDB()->Generations()->Watch(
        {"principals", "users", "groups", "groups_users", "api_keys", "api_key_scopes", "cookies", "apps",
         "permissions", "vanities"});
    const uint64_t local = all.Now();
    for (int i = 0; i < 400 && all.Now() == local; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (uint64_t seen = 0; seen != all.Now();) {
      seen = all.Now();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

}  // namespace halyard::caches::testing
