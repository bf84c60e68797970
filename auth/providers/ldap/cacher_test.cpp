/*
 * Checks the cache through its public interface only, with the clock replaced by thresholds sent
 * over the ticker. A table covers how recorded, missing and conflicting groups are answered, and
 * the later tests cover the flag's lifetime and the sweep. The fixture holds the sending end of
 * the ticker, so a test decides when a sweep runs and can wait for it to finish.
 */
#include "auth/providers/ldap/cacher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace halyard::auth::providers::ldap {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class CacherTest : public ::testing::Test {
 protected:
  // An unbuffered ticker: the second of two sends returns only once the
  // sweep of the first has finished.
  void sweep(Clock::time_point threshold) {
    ASSERT_TRUE(ticker_->Send(threshold));
    // This second sweep uses the clock's epoch as threshold, so it removes no entry that expires
    // after that; it would still drop a record that has no groups.
    ASSERT_TRUE(ticker_->Send(Clock::time_point{}));
  }

  // The fixture's cache, with the given lifetime; it owns the ticker.
  void lifetime(Duration d) {
    // The old cache closes its own ticker and joins its sweeper here, before ticker_ moves on to a
    // new channel.
    cache_.reset();
    ticker_ = std::make_shared<util::Channel<Clock::time_point>>(0);
    cache_ = NewCacher(d, ticker_);
  }

  // Declared before cache_ because members are initialised in order and the cache is built from
  // this ticker.
  SweepTicker ticker_ = std::make_shared<util::Channel<Clock::time_point>>(0);
  std::shared_ptr<Cacher> cache_ = NewCacher(Duration(15min), ticker_);
};

TEST_F(CacherTest, AnswersByTheRecordsExplicitNonMembers) {
  struct Case {
    const char* name;
    std::function<void(Cacher&)> fill;
    std::vector<std::string> ask;
    bool member;
    bool hit;
  };
  const Case cases[] = {
      {"complete list: unknown group is a non-membership", [](Cacher& c) { c.Add("u", {"A"}, {}, false); }, {"B"},
       false, true},
      {"complete list: member found after a non-member", [](Cacher& c) { c.Add("u", {"A"}, {}, false); },
       {"B", "A"}, true, true},
      {"explicit: recorded non-member", [](Cacher& c) { c.Add("u", {"A"}, {"B"}, true); }, {"B"}, false, true},
      {"explicit: unexamined group is unknown", [](Cacher& c) { c.Add("u", {"A"}, {"B"}, true); }, {"C"}, false,
       false},
      {"explicit: unknown group met before the member", [](Cacher& c) { c.Add("u", {"A"}, {"B"}, true); },
       {"B", "C", "A"}, false, false},
      {"non-members ignored without explicit", [](Cacher& c) { c.Add("u", {}, {"B"}, false); }, {"B"}, false,
       true},
      {"user in no group", [](Cacher& c) { c.Add("u", {}, {}, false); }, {"A"}, false, true},
      {"flag fixed at the record's birth",
       [](Cacher& c) {
         // The first Add makes a record without explicit non-members, so the second one stores B
         // but cannot change the flag. C, never mentioned, is therefore still answered as a known
         // non-membership.
         c.Add("u", {"A"}, {}, false);
         c.Add("u", {}, {"B"}, true);
       },
       {"C"}, false, true},
      {"empty question is never known", [](Cacher& c) { c.Add("u", {"A"}, {}, false); }, {}, false, false},
      {"user without a record", [](Cacher& c) { c.Add("other", {"A"}, {}, false); }, {"A"}, false, false},
      {"later add wins", [](Cacher& c) {
         // A is stored as a member and then overwritten as a non-member; both calls set the flag,
         // so only the entry itself changes.
         c.Add("u", {"A"}, {}, true);
         c.Add("u", {}, {"A"}, true);
       },
       {"A"}, false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a cache and a ticker of its own, so no record carries over to the next.
    auto cache = NewCacher(Duration(15min), std::make_shared<util::Channel<Clock::time_point>>(0));
    tc.fill(*cache);
    Cacher::Answer got = cache->IsMemberOf("u", tc.ask);
    EXPECT_EQ(got.member, tc.member);
    EXPECT_EQ(got.hit, tc.hit);
  }
}

TEST_F(CacherTest, ExplicitFlagIsTheFirstAddsAndUnknownWithoutRecord) {
  EXPECT_FALSE(cache_->IsMemberOfExplicit("u").hit);
  cache_->Add("u", {"A"}, {}, true);
  cache_->Add("u", {"B"}, {}, false);
  Cacher::Answer got = cache_->IsMemberOfExplicit("u");
  EXPECT_TRUE(got.hit);
  EXPECT_TRUE(got.member);
}

TEST_F(CacherTest, ExpiredEntriesCountUntilTheSweepRemovesThem) {
  // With a lifetime of zero an entry expires at the moment it is added, yet it must still be
  // answered until a sweep runs.
  lifetime(Duration(0ns));
  // Taken after lifetime(), which replaces cache_; a pointer from before it would dangle.
  Cacher* cache = cache_.get();
  cache->Add("u", {"A"}, {}, false);
  cache->Add("empty", {}, {}, false);
  EXPECT_TRUE(cache->IsMemberOf("u", {"A"}).member);
  EXPECT_TRUE(cache->IsMemberOf("empty", {"A"}).hit);

  sweep(Clock::now() + 1s);
  // A miss here shows that the whole record went. Had only the entry for A been removed, this
  // non-explicit record would answer (false, true).
  EXPECT_FALSE(cache->IsMemberOf("u", {"A"}).hit);
  EXPECT_FALSE(cache->IsMemberOfExplicit("u").hit);
  // This record never held a group and so had nothing to expire; the sweep removes it because it
  // is empty.
  EXPECT_FALSE(cache->IsMemberOf("empty", {"A"}).hit);
}

TEST_F(CacherTest, SweepKeepsEntriesNotYetExpired) {
  cache_->Add("u", {"A"}, {}, false);
  // The entry expires 15 minutes after the Add, well past this threshold, so the sweep leaves it.
  sweep(Clock::now());
  Cacher::Answer got = cache_->IsMemberOf("u", {"A"});
  EXPECT_TRUE(got.member);
  EXPECT_TRUE(got.hit);
}

}  // namespace
}  // namespace halyard::auth::providers::ldap
