/*
 * Exercises the password cache through its public methods: round trips, the stored form, expiry
 * and the never-cacher. Most tests run without ticks, so no sweeper thread interferes; one
 * supplies a channel to drive the real thread.
 */
#include "auth/passcache/passcache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace halyard::auth::passcache {
namespace {

using namespace std::chrono_literals;

// With the default null ticks, entries leave only when the test itself deletes, replaces or sweeps
// them.
std::shared_ptr<Cacher> newCache(Duration lifetime, std::shared_ptr<SweepTicks> ticks = nullptr) {
  auto c = NewCacher(lifetime, std::move(ticks));
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

TEST(PasswordCache, RoundTripsAndReplacesEntries) {
  auto cache = newCache(24h);
  auto missing = cache->Get("alice");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), PasswordNotFound));

  ASSERT_TRUE(cache->Save("alice", "first"));
  ASSERT_TRUE(cache->Save("alice", "sécond"));
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->Get("alice").value(), "sécond");

  ASSERT_TRUE(cache->Save("bob", ""));
  // Only the counter is stored for an empty password, and Get must still tell this entry from a
  // missing one.
  EXPECT_EQ(cache->storedBytes("bob").size(), 16u);
  EXPECT_EQ(cache->Get("bob").value(), "");

  cache->Delete("alice");
  EXPECT_FALSE(cache->Get("alice"));
}

TEST(PasswordCache, StoresOnlyEncipheredBytesWithAFreshCounter) {
  auto cache = newCache(24h);
  ASSERT_TRUE(cache->Save("a", "correct horse"));
  std::string first = cache->storedBytes("a");
  ASSERT_TRUE(cache->Save("a", "correct horse"));
  std::string second = cache->storedBytes("a");
  // 16 counter bytes plus one byte for each of the 13 characters of "correct horse". The second
  // save of the same text must differ, which shows that the counter was drawn anew.
  EXPECT_EQ(first.size(), 16u + 13u);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find("correct horse"), std::string::npos);
  EXPECT_EQ(cache->Get("a").value(), "correct horse");
}

TEST(PasswordCache, ExpiredEntriesLiveUntilTheNextSweepTick) {
  auto ticks = std::make_shared<SweepTicks>(1);
  // With a zero lifetime the entry expires at the moment it is saved, yet Get still returns it
  // because no sweep has run.
  auto cache = newCache(Duration(0), ticks);
  ASSERT_TRUE(cache->Save("carol", "pw"));
  EXPECT_EQ(cache->Get("carol").value(), "pw");
  // The sweep removes only entries strictly older than the tick's time, so the extra millisecond
  // puts the threshold past the expiry even if the clock has not moved.
  ASSERT_TRUE(ticks->Send(std::chrono::system_clock::now() + 1ms));
  // The sweep runs on the cache's thread, so this polls for about a second (200 waits of 5 ms)
  // before the checks below decide.
  for (int i = 0; i < 200 && cache->size() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_FALSE(cache->Get("carol"));
}

TEST(PasswordCache, SweepKeepsEntriesNotYetExpired) {
  auto cache = newCache(1h);
  ASSERT_TRUE(cache->Save("dave", "pw"));
  cache->sweepExpired(std::chrono::system_clock::now());
  EXPECT_EQ(cache->Get("dave").value(), "pw");
  // Passing a threshold two hours ahead outruns the one-hour lifetime without waiting.
  cache->sweepExpired(std::chrono::system_clock::now() + 2h);
  EXPECT_FALSE(cache->Get("dave"));
}

TEST(PasswordCache, NeverCacherKeepsNothing) {
  auto never = NewNeverCacher();
  ASSERT_TRUE(never->Save("erin", "pw"));
  auto got = never->Get("erin");
  // A success with an empty password, not PasswordNotFound as from the real cache.
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

}  // namespace
}  // namespace halyard::auth::passcache
