/*
 * Checks when a generation cache may answer from memory and when it must load again. The fixture's
 * loader counts its loads and puts the count in the value, so "v1.2" is key 1 as read by the
 * test's second load, and a repeated number proves a hit. The tests move the table generations by
 * hand instead of writing to a store. One count runs across the keys of a test, so a further load
 * shifts the numbers expected after it.
 */
#include "caches/generation_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace halyard::caches {
namespace {

const Error errGone = errors::New("gone");

class GenerationCacheTest : public ::testing::Test {
 protected:
  // Live from the start, because a cache keeps nothing while its generations are not live.
  GenerationCacheTest() { gens_.SetLive(true); }

  // The cached value of key, counting the loads it takes.
  Result<std::string> get(GenerationCache<int, std::string>& cache, int key) {
    return cache.Get(key, [&]() -> Result<std::string> {
      loads_++;
      if (failNext_) {
        failNext_ = false;
        return Unexpected(errGone);
      }
      if (bumpDuringLoad_) {
        bumpDuringLoad_ = false;
        // Plays a write that commits while the value is being read, so the value returned below is
        // out of date before it can be kept.
        gens_.Bump(store::TableBit("apps"));
      }
      return "v" + std::to_string(key) + "." + std::to_string(loads_);
    });
  }

  store::TableGenerations gens_;
  int loads_ = 0;
  bool failNext_ = false;
  bool bumpDuringLoad_ = false;
};

TEST_F(GenerationCacheTest, AnswersFromMemoryUntilOneOfItsTablesIsWritten) {
  GenerationCache<int, std::string> cache(gens_.Watch({"apps", "vanities"}), 8);
  EXPECT_EQ(get(cache, 1).value(), "v1.1");
  EXPECT_EQ(get(cache, 1).value(), "v1.1");
  // The cache does not watch users, so the first load still answers.
  gens_.Bump(store::TableBit("users"));
  EXPECT_EQ(get(cache, 1).value(), "v1.1");
  gens_.Bump(store::TableBit("vanities"));
  EXPECT_EQ(get(cache, 1).value(), "v1.2");
  gens_.BumpAll();
  EXPECT_EQ(get(cache, 1).value(), "v1.3");
}

TEST_F(GenerationCacheTest, NonBlockingStepGetsOnlyWhatIsInMemory) {
  GenerationCache<int, std::string> cache(gens_.Watch({"apps"}), 8);
  ASSERT_TRUE(get(cache, 1));
  // The scope lasts to the end of the test, so key 1 has to be loaded before it opens.
  util::NonBlockingScope scope;
  EXPECT_EQ(get(cache, 1).value(), "v1.1");
  auto miss = get(cache, 2);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(errors::Is(miss.error(), util::ErrWouldBlock));
  gens_.Bump(store::TableBit("apps"));
  EXPECT_TRUE(errors::Is(get(cache, 1).error(), util::ErrWouldBlock)) << "a stale entry is a miss";
  // The two refused lookups, one for a new key and one for a stale entry, never ran the loader.
  EXPECT_EQ(loads_, 1);
}

TEST_F(GenerationCacheTest, KeepsNeitherFailuresNorWhatAWriteOvertook) {
  GenerationCache<int, std::string> cache(gens_.Watch({"apps"}), 8);
  failNext_ = true;
  EXPECT_TRUE(errors::Is(get(cache, 1).error(), errGone));
  // The failed load counted as 1 and was not kept, so this is load 2.
  EXPECT_EQ(get(cache, 1).value(), "v1.2");

  bumpDuringLoad_ = true;
  EXPECT_EQ(get(cache, 2).value(), "v2.3");
  // Load 3 went to its caller but was not kept, as its table moved meanwhile. Load 4 saw no write,
  // so the next lookup finds it.
  EXPECT_EQ(get(cache, 2).value(), "v2.4") << "read before a write committed";
  EXPECT_EQ(get(cache, 2).value(), "v2.4");
}

TEST_F(GenerationCacheTest, KeepsNothingWhileOtherWritersCannotBeSeen) {
  GenerationCache<int, std::string> cache(gens_.Watch({"apps"}), 8);
  ASSERT_TRUE(get(cache, 1));
  gens_.SetLive(false);
  EXPECT_EQ(get(cache, 1).value(), "v1.2");
  EXPECT_EQ(get(cache, 1).value(), "v1.3");
  {
    util::NonBlockingScope scope;
    EXPECT_TRUE(errors::Is(get(cache, 1).error(), util::ErrWouldBlock));
  }
  gens_.SetLive(true);
  // Going live again revives neither the entry of load 1 nor the values read in between: load 4 is
  // the first to be kept.
  EXPECT_EQ(get(cache, 1).value(), "v1.4");
  EXPECT_EQ(get(cache, 1).value(), "v1.4");
}

TEST_F(GenerationCacheTest, DropsTheLeastRecentlyUsedBeyondItsCapacity) {
  GenerationCache<int, std::string> cache(gens_.Watch({"apps"}), 2);
  ASSERT_TRUE(get(cache, 1));
  ASSERT_TRUE(get(cache, 2));
  // A hit counts as a use. Key 2 is now the oldest, so loading key 3 pushes it out and not key 1.
  ASSERT_TRUE(get(cache, 1));
  ASSERT_TRUE(get(cache, 3));
  EXPECT_EQ(cache.Size(), 2u);
  // Key 1 has to be asked before key 2: loading key 2 again needs room, and key 1 would be the one
  // to go.
  EXPECT_EQ(get(cache, 1).value(), "v1.1");
  EXPECT_EQ(get(cache, 2).value(), "v2.4") << "the oldest use went";
}

TEST_F(GenerationCacheTest, SharedReadsHandOutTheKeptValueUntilItsTablesAreWritten) {
  GenerationCache<int, std::string> cache(gens_.Watch({"apps"}), 8);
  auto load = [&]() -> Result<std::string> { return "v" + std::to_string(++loads_); };
  auto first = cache.GetShared(1, load);
  auto again = cache.GetShared(1, load);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get()) << "a hit shares the entry, not a copy";
  gens_.Bump(store::TableBit("apps"));
  auto fresh = cache.GetShared(1, load);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(**fresh, "v2");
  EXPECT_EQ(**first, "v1") << "a value handed out outlives its entry";
  EXPECT_EQ(cache.Get(1, load).value(), "v2");
  EXPECT_EQ(loads_, 2);
}

TEST_F(GenerationCacheTest, AThreadsOwnHitsAreNeverStale) {
  GenerationCache<int, std::string> cache(gens_.Watch({"apps"}), 8);
  auto here = [&](int key) {
    auto v = cache.GetSharedHere(key, [&]() -> Result<std::string> {
      loads_++;
      if (bumpDuringLoad_) {
        bumpDuringLoad_ = false;
        gens_.Bump(store::TableBit("apps"));
      }
      return "v" + std::to_string(key) + "." + std::to_string(loads_);
    });
    // A failure becomes its message, so the checks below compare plain strings.
    return v ? **v : v.error().Message();
  };
  EXPECT_EQ(here(1), "v1.1");
  EXPECT_EQ(here(1), "v1.1");
  EXPECT_EQ(get(cache, 1).value(), "v1.1") << "the shared entry is the same one";
  gens_.Bump(store::TableBit("apps"));
  EXPECT_EQ(here(1), "v1.2");
  bumpDuringLoad_ = true;
  EXPECT_EQ(here(2), "v2.3");
  EXPECT_EQ(here(2), "v2.4") << "read before a write committed";
  gens_.SetLive(false);
  EXPECT_EQ(here(2), "v2.5");
  EXPECT_EQ(here(2), "v2.6");
  gens_.SetLive(true);
  EXPECT_EQ(here(2), "v2.7");
  EXPECT_EQ(here(2), "v2.7");
  // Another cache's hits are not this one's.
  GenerationCache<int, std::string> other(gens_.Watch({"apps"}), 8);
  // The thread, key and table are those of the hits just above, so a thread's copy found by key
  // alone would wrongly answer "v2.7".
  auto fromOther = other.GetSharedHere(2, [] { return Result<std::string>("other"); });
  ASSERT_TRUE(fromOther);
  EXPECT_EQ(**fromOther, "other");
}

}  // namespace
}  // namespace halyard::caches
