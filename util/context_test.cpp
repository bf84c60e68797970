/*
 * Checks the rules of cancellation contexts on small trees built under Context::Background(). Most
 * tests act on one node through the cancel function returned with it, then look at Done() and
 * Err() on the nodes around it: cancellation must travel down and not up, and the first error must
 * stay. Others cover deadlines, waiting, callbacks and values looked up towards the root. The
 * timed tests use real clocks and short waits.
 */
#include "util/context.h"
#include "util/request_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>


namespace halyard {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kUserKey;
const ContextKey<int> kCountKey;

TEST(ContextTest, CancelReachesDescendantsButNotAncestors) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  // Has no cancel function of its own, so it can become done only through child.
  Context grandchild = WithValue(child, kCountKey, 7);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  // ASSERT, not EXPECT: the lines below dereference the optional.
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(errors::Is(*grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");

  cancelParent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(errors::Is(*sibling.Err(), ErrCanceled));
  cancelSibling();  // a second cancel changes nothing
  EXPECT_TRUE(errors::Is(*sibling.Err(), ErrCanceled));
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context::Background().Err().has_value());
}

TEST(ContextTest, ACancelHandleAndItsCopiesCancelTheirContextAlone) {
  auto [parent, cancelParent] = WithCancelHandle(Context::Background());
  auto [ctx, cancel] = WithCancelHandle(parent);
  Context below = WithValue(ctx, kCountKey, 3);
  // Calling through a const copy must reach the same context as the original handle.
  const CancelHandle copy = cancel;
  CancelHandle{}();  // an empty handle cancels nothing
  EXPECT_FALSE(ctx.Done());
  copy();
  EXPECT_TRUE(below.Done());
  EXPECT_TRUE(errors::Is(*below.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  // The context is already done through the copy; parent has to stay open until its own cancel.
  cancel();
  cancelParent();
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, RequestContextsStartFreshAndNeverChangeOneStillHeld) {
  RequestCancelContexts contexts;
  int fired = 0;
  {
    // The block drops this request's ctx and cancel before the next call to Next().
    auto [ctx, cancel] = contexts.Next();
    ctx.OnDone([&fired] { fired++; });
    cancel();
    EXPECT_TRUE(ctx.Done());
  }
  EXPECT_EQ(fired, 1);
  // Outlives the block below and, as a value context on top of ctx, still holds that request's
  // chain when the third request starts.
  Context kept;
  {
    auto [ctx, cancel] = contexts.Next();
    // A done flag or error carried over from the first request would show here.
    EXPECT_FALSE(ctx.Done());
    EXPECT_FALSE(ctx.Err().has_value());
    auto [child, cancelChild] = WithCancel(ctx);
    cancel();
    EXPECT_TRUE(child.Done());
    kept = WithValue(ctx, kCountKey, 1);
  }
  EXPECT_EQ(fired, 1);  // a callback of an earlier request never runs again
  auto [next, cancelNext] = contexts.Next();
  EXPECT_FALSE(next.Done());
  EXPECT_TRUE(kept.Done());  // still held: the next request got a state of its own
  cancelNext();
  EXPECT_TRUE(next.Done());
}

TEST(ContextTest, ChildOfDoneParentIsBornDoneWithParentsError) {
  // A zero timeout has run out on creation, so no sleep is needed and the error must be the
  // deadline's, not a cancel's.
  auto [parent, cancel] = WithTimeout(Context::Background(), Duration(0));
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(errors::Is(*child.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
  cancel();
  cancelChild();
}

TEST(ContextTest, DeadlineFiresCallbacksWithoutPolling) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithTimeout(parent, 30ms);
  auto [child, cancelChild] = WithCancel(ctx);
  // A second set_value would throw, so this also demands that the callback runs no more than once.
  std::promise<void> fired;
  child.OnDone([&] { fired.set_value(); });
  // The five seconds are a ceiling for slow machines; the wait ends as soon as the callback fires.
  ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(errors::Is(*child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(errors::Is(*ctx.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(parent.Done());
  cancel();  // after the deadline the error stays
  EXPECT_TRUE(errors::Is(*ctx.Err(), ErrDeadlineExceeded));
  cancelChild();
  cancelParent();
}

TEST(ContextTest, EarlierDeadlineWins) {
  // One reading of the clock serves all the deadlines, so they can be compared exactly: asking for
  // 2h under a 1h parent gives 1h, asking for 30min keeps 30min.
  auto now = std::chrono::system_clock::now();
  auto [outer, c1] = WithDeadline(Context::Background(), now + 1h);
  auto [inner, c2] = WithDeadline(outer, now + 2h);
  auto [tighter, c3] = WithDeadline(outer, now + 30min);
  EXPECT_EQ(inner.Deadline(), now + 1h);
  EXPECT_EQ(tighter.Deadline(), now + 30min);
  EXPECT_FALSE(Context::Background().Deadline().has_value());
  // Far-off timeouts must not overflow the clock.
  auto [far, c4] = WithTimeout(Context::Background(), Duration(INT64_MAX));
  // A wrapped sum would lie in the past and make the context done at once.
  EXPECT_FALSE(far.Done());
  EXPECT_FALSE(far.Wait(Duration(1ms)));
  for (auto& c : {c1, c2, c3, c4}) c();
}

TEST(ContextTest, WaitReturnsWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Wait(Duration(10ms)));
  std::thread t([c = cancel] {
    // Gives the main thread time to enter Wait() first; the test holds in either order.
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(ctx.Wait());
  t.join();
}

TEST(ContextTest, OnDoneRunsOnceAtOnceWhenDoneAndNotAfterRemoval) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> kept{0}, removed{0};
  ctx.OnDone([&] { kept++; });
  uint64_t id = ctx.OnDone([&] { removed++; });
  ctx.RemoveOnDone(id);
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  // Registered after the cancel, so it must run inside this call; the plain int is read straight
  // after.
  ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, ValuesAreFoundUpTheChainNearestFirst) {
  Context base = WithValue(Context::Background(), kUserKey, std::string("alice"));
  auto [mid, cancel] = WithCancel(base);
  Context top = WithValue(mid, kUserKey, std::string("bob"));
  ASSERT_NE(top.Value(kUserKey), nullptr);
  EXPECT_EQ(*top.Value(kUserKey), "bob");
  EXPECT_EQ(*mid.Value(kUserKey), "alice");
  EXPECT_EQ(top.Value(kCountKey), nullptr);
  EXPECT_EQ(Context::Background().Value(kUserKey), nullptr);
  cancel();
  EXPECT_TRUE(top.Done());  // a value context shares its parent's fate
}

TEST(ContextTest, ValuesSetTogetherActAsSetInTurnAndGoWithTheLastHolder) {
  // Declared before the contexts that are given its address, so it is destroyed after them.
  const ContextKey<std::shared_ptr<int>> kHeldKey;
  Context base = WithValue(Context::Background(), kUserKey, std::string("alice"));
  auto [mid, cancel] = WithCancel(base);
  auto held = std::make_shared<int>(7);
  // Observes the int without owning it. Once held has been moved away, only the contexts keep the
  // value alive.
  std::weak_ptr<int> watch = held;
  Context top = WithValues(mid, std::pair{&kCountKey, 1}, std::pair{&kHeldKey, std::move(held)},
                           std::pair{&kCountKey, 2});
  ASSERT_NE(top.Value(kCountKey), nullptr);
  EXPECT_EQ(*top.Value(kCountKey), 2);  // the later one hides the earlier
  ASSERT_NE(top.Value(kHeldKey), nullptr);
  EXPECT_EQ(**top.Value(kHeldKey), 7);
  EXPECT_EQ(*top.Value(kUserKey), "alice");
  EXPECT_EQ(mid.Value(kCountKey), nullptr);
  Context copy = top;
  top = Context::Background();
  EXPECT_FALSE(watch.expired());
  cancel();
  EXPECT_TRUE(copy.Done());
  copy = Context::Background();
  EXPECT_TRUE(watch.expired());  // no link keeps its own block
}

}  // namespace
}  // namespace halyard
