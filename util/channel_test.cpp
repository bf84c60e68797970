/*
 * Tests Channel and Select through their public calls, first on one thread for order and refusals,
 * then with helper threads for the paths that block. A channel does not tell whether anyone waits
 * on it, so a test that needs a blocked peer either sleeps briefly first or retries a non-blocking
 * call. The helper threads work on the test's own locals and are joined before the results they
 * leave there are checked. The last test runs several senders against selecting receivers and
 * counts how often each number arrives.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace halyard::util {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BufferedKeepsOrderRefusesWhenFullAndDrainsAfterClose) {
  auto ch = MakeChannel<int>(2);
  EXPECT_TRUE(ch->Send(1));
  EXPECT_TRUE(ch->TrySend(2));
  EXPECT_FALSE(ch->TrySend(3));
  EXPECT_EQ(ch->Len(), 2u);
  ch->Close();
  // The second call finds closed_ set and returns before it touches the waiting senders and
  // receivers.
  ch->Close();
  EXPECT_TRUE(ch->Closed());
  EXPECT_FALSE(ch->Send(4));
  EXPECT_FALSE(ch->TrySend(4));
  EXPECT_EQ(ch->Receive(), 1);
  EXPECT_EQ(ch->TryReceive(), 2);
  // The ring is empty by now, so the poll reports the close and Receive gives nullopt instead of
  // blocking.
  EXPECT_EQ(ch->Receive(), std::nullopt);
  // The status tells a close from a timeout, which an empty optional alone could not.
  EXPECT_EQ(ch->ReceiveFor(Duration(1s)).status, RecvStatus::kClosed);
}

TEST(ChannelTest, UnbufferedSendWaitsForAReceiver) {
  auto ch = MakeChannel<std::string>();
  // With capacity 0 the test buf_.size() < cap_ never holds, so a send needs a receiver that is
  // already queued.
  EXPECT_FALSE(ch->TrySend("nobody listens"));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch->Send("hello"));
    sent = true;
  });
  // Gives the thread time to block in Send. If it has not run yet, sent is still false, so a slow
  // machine cannot fail the check below.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);  // still waiting for the hand-over
  EXPECT_EQ(ch->Receive(), "hello");
  sender.join();
  EXPECT_TRUE(sent);

  // A waiting receiver makes TrySend succeed.
  std::thread receiver([&] { EXPECT_EQ(ch->Receive(), "direct"); });
  bool delivered = false;
  // The receiver may not be queued yet, and TrySend is refused until it is. 500 tries with 2 ms
  // pauses allow at least a second for that.
  for (int i = 0; i < 500 && !delivered; i++) {
    delivered = ch->TrySend("direct");
    if (!delivered) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(delivered);
  receiver.join();
}

TEST(ChannelTest, SendManyHandsOverWhatGoesAtOnceInOrder) {
  // The buffer takes what fits; the rest stays with the caller.
  auto ch = MakeChannel<std::string>(2);
  std::vector<std::string> values{"a", "b", "c"};
  std::size_t buffered = 0;
  // "a" and "b" fill both slots, so the loop stops at n = 2 and "c" is never moved from.
  EXPECT_EQ(ch->TrySendMany(values, &buffered), 2u);
  EXPECT_EQ(buffered, 2u);
  EXPECT_EQ(values[2], "c");
  EXPECT_EQ(ch->Receive(), "a");
  // One receive freed one slot, so the batch that starts at index 2 can go whole.
  EXPECT_EQ(ch->TrySendMany(std::span(values).subspan(2)), 1u);
  EXPECT_EQ(ch->Receive(), "b");
  EXPECT_EQ(ch->Receive(), "c");

  // Unbuffered: a waiting receiver takes the first, and only that.
  auto unbuffered = MakeChannel<std::string>();
  std::vector<std::string> pair{"x", "y"};
  // With nobody waiting, nothing is moved, so pair is still intact for the retries below.
  EXPECT_EQ(unbuffered->TrySendMany(pair), 0u);
  std::thread receiver([&] { EXPECT_EQ(unbuffered->Receive(), "x"); });
  std::size_t n = 0;
  for (int i = 0; i < 500 && n == 0; i++) {
    n = unbuffered->TrySendMany(pair);
    if (n == 0) std::this_thread::sleep_for(2ms);
  }
  receiver.join();
  // Delivering "x" removes the only queued receiver, and capacity 0 leaves "y" no buffer to go to.
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(pair[1], "y");

  ch->Close();
  EXPECT_EQ(ch->TrySendMany(pair), 0u);
}

TEST(ChannelTest, TimedSendLeavesNothingBehindWhenNobodyTakesIt) {
  using S = Channel<int>::SendStatus;
  auto ch = MakeChannel<int>();
  // The waiting entry points at a local copy inside SendFor, so it must be erased before the call
  // returns. The TryReceive below would otherwise find it.
  EXPECT_EQ(ch->SendFor(1, Duration(30ms)), S::kTimeout);
  EXPECT_FALSE(ch->TryReceive().has_value());  // the timed-out value is gone

  std::thread receiver([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ch->Receive(), 2);
  });
  EXPECT_EQ(ch->SendFor(2, Duration(5s)), S::kSent);
  receiver.join();

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    ch->Close();
  });
  // This send is normally blocked when the close wakes it, while the next one finds the channel
  // closed on entry. Both report kClosed.
  EXPECT_EQ(ch->SendFor(3, Duration(5s)), S::kClosed);
  closer.join();
  EXPECT_EQ(ch->SendFor(4, Duration(5s)), S::kClosed);
}

TEST(ChannelTest, BlockedSenderMovesIntoBufferWhenSpaceFrees) {
  auto ch = MakeChannel<int>(1);
  ASSERT_TRUE(ch->Send(1));
  std::thread sender([&] { EXPECT_TRUE(ch->Send(2)); });
  std::this_thread::sleep_for(20ms);
  // Taking 1 also moves the blocked 2 into the freed slot, under the same lock. Should the sender
  // be late, the next Receive simply waits for it.
  EXPECT_EQ(ch->Receive(), 1);
  EXPECT_EQ(ch->Receive(), 2);
  sender.join();
}

TEST(ChannelTest, OfferedValueWaitsInLineAndIsToldWhenTakenOrDroppedOnClose) {
  auto ch = MakeChannel<int>(1);
  std::vector<int> taken;
  EXPECT_TRUE(ch->Offer(1, [&] { taken.push_back(1); }));  // into the buffer at once
  EXPECT_EQ(taken, std::vector<int>{1});
  EXPECT_TRUE(ch->Offer(2, [&] { taken.push_back(2); }));  // full: it waits, as a sender would
  // Offered values and blocked sends share one queue, so 3 lines up behind 2.
  std::thread sender([&] { EXPECT_TRUE(ch->Send(3)); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(taken.size(), 1u);
  // The callback for 2 runs on this thread inside Receive, as soon as 2 enters the buffer. So
  // taken already holds 2 before anyone has received it.
  EXPECT_EQ(ch->Receive(), 1);  // 2 moves into the freed slot
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
  EXPECT_EQ(ch->Receive(), 2);
  EXPECT_EQ(ch->Receive(), 3);
  sender.join();

  // Unbuffered: the receiver gets it from the waiting place; a close drops
  // what still waits, untold, and later offers are refused.
  auto unbuffered = MakeChannel<std::string>();
  bool told = false;
  EXPECT_TRUE(unbuffered->Offer("first", [&] { told = true; }));
  EXPECT_FALSE(told);
  // There is no buffer to look in, so the value comes straight from the waiting entry, and its
  // callback has run by the time TryReceive returns.
  EXPECT_EQ(unbuffered->TryReceive(), "first");
  EXPECT_TRUE(told);
  // Starts true because only the callback would clear it, and Close frees the waiting entry
  // without running that.
  bool dropped = true;
  EXPECT_TRUE(unbuffered->Offer("never taken", [&] { dropped = false; }));
  unbuffered->Close();
  EXPECT_EQ(unbuffered->TryReceive(), std::nullopt);
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(unbuffered->Offer("late", nullptr));
}

TEST(ChannelTest, OrderHoldsAsTheBufferGrowsAndWrapsAround) {
  // Interleaved sends and receives wrap the buffer's start past its end
  // while it grows to the capacity.
  auto ch = MakeChannel<std::string>(7);
  // next is the next number to send and want the next one expected. A refused TrySend does not
  // advance next.
  int next = 0;
  int want = 0;
  // The first fill grows the ring to 4 slots, then to min(8, 7) = 7. Round 0 takes three values,
  // so the start is at slot 3 with four left, and the next value lands in slot 3 + 4 - 7 = 0.
  for (int round = 0; round < 20; round++) {
    while (ch->TrySend(std::to_string(next))) next++;
    EXPECT_EQ(ch->Len(), 7u);
    for (int i = 0; i < 3 + round % 4; i++) EXPECT_EQ(ch->TryReceive(), std::to_string(want++));
  }
  while (auto v = ch->TryReceive()) EXPECT_EQ(*v, std::to_string(want++));
  EXPECT_EQ(want, next);
}

TEST(ChannelTest, ReceiveManyTakesWhatIsReadyUpToItsLimit) {
  auto ch = MakeChannel<int>(3);
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(ch->TrySend(i));
  std::thread sender([&] { EXPECT_TRUE(ch->Send(4)); });
  EXPECT_FALSE(ch->TrySend(0));
  std::this_thread::sleep_for(20ms);  // the sender waits for room
  std::vector<int> out{0};
  // Taking 1 lets the waiting 4 in at the back, then 2 is taken, which leaves 3 and 4. The results
  // are appended after the 0 already in out.
  EXPECT_EQ(ch->TryReceiveMany(out, 2), 2u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
  sender.join();  // the room freed took the waiting value
  EXPECT_EQ(ch->TryReceiveMany(out, 10), 2u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ch->TryReceiveMany(out, 10), 0u);

  // Unbuffered: what a blocked sender offers.
  auto unbuffered = MakeChannel<int>();
  std::thread blocked([&] { EXPECT_TRUE(unbuffered->Send(9)); });
  std::vector<int> got;
  for (int i = 0; i < 500 && got.empty(); i++) {
    // The limit is 5, but one blocked sender offers just one value.
    if (unbuffered->TryReceiveMany(got, 5) == 0) std::this_thread::sleep_for(2ms);
  }
  blocked.join();
  EXPECT_EQ(got, std::vector<int>{9});
}

TEST(ChannelTest, CloseWakesBlockedReceiversAndSenders) {
  auto in = MakeChannel<int>();
  auto full = MakeChannel<int>(1);
  ASSERT_TRUE(full->Send(0));
  std::thread receiver([&] { EXPECT_EQ(in->Receive(), std::nullopt); });
  std::thread sender([&] { EXPECT_FALSE(full->Send(1)); });
  std::this_thread::sleep_for(20ms);
  in->Close();
  full->Close();
  receiver.join();
  sender.join();
  EXPECT_EQ(full->Receive(), 0);  // the buffered value survives the close
}

TEST(ChannelTest, TimedAndContextReceivesTellOutcomesApart) {
  auto ch = MakeChannel<int>(1);
  auto r = ch->ReceiveFor(Duration(10ms));
  EXPECT_EQ(r.status, RecvStatus::kTimeout);
  EXPECT_FALSE(r.value.has_value());

  ASSERT_TRUE(ch->Send(5));
  r = ch->ReceiveFor(Duration(10ms));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, 5);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  r = ch->Receive(ctx);
  EXPECT_EQ(r.status, RecvStatus::kCanceled);
  t.join();
  EXPECT_EQ(ch->Receive(ctx).status, RecvStatus::kCanceled);  // already done

  // A deadline carried by the context ends as kCanceled. kTimeout is kept for the timeout
  // argument.
  auto [timed, cancelTimed] = WithTimeout(Context::Background(), 10ms);
  EXPECT_EQ(ch->Receive(timed).status, RecvStatus::kCanceled);
  cancelTimed();
}

TEST(SelectTest, TakesExactlyOneValueAcrossChannels) {
  auto a = MakeChannel<int>();
  auto b = MakeChannel<std::string>();
  std::optional<int> av;
  std::optional<std::string> bv;
  SelectResult res;
  // Both channels queue the same Waiter. The first sender to set its fired field under its mutex
  // wins, and a later sender on the other channel skips it.
  std::thread selector([&] { res = Select({RecvCase(a, &av), RecvCase(b, &bv)}); });
  bool sent = false;
  for (int i = 0; i < 500 && !sent; i++) {
    // Succeeds only once the select is queued on a, since a has no buffer.
    sent = a->TrySend(42);
    if (!sent) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(sent);
  selector.join();
  // The select has fired: nobody waits on b any more.
  EXPECT_FALSE(b->TrySend("late"));
  EXPECT_EQ(res.index, 0);
  EXPECT_EQ(res.status, RecvStatus::kValue);
  EXPECT_EQ(av, 42);
  EXPECT_FALSE(bv.has_value());
}

TEST(SelectTest, ReportsClosedTimeoutPollAndCancel) {
  auto a = MakeChannel<int>();
  auto b = MakeChannel<int>(1);

  auto r = Select({RecvCase(a), RecvCase(b)}, Duration(0));
  EXPECT_EQ(r.index, -1);
  EXPECT_EQ(r.status, RecvStatus::kTimeout);

  r = Select({RecvCase(a), RecvCase(b)}, Duration(10ms));
  EXPECT_EQ(r.status, RecvStatus::kTimeout);

  ASSERT_TRUE(b->Send(9));
  std::optional<int> got;
  r = Select({RecvCase(a), RecvCase(b, &got)}, Duration(0));
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(got, 9);

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    a->Close();
  });
  // The poll above emptied b, so only the close of a can end this select, which has no timeout.
  r = Select({RecvCase(a), RecvCase(b)});
  closer.join();
  EXPECT_EQ(r.index, 0);
  EXPECT_EQ(r.status, RecvStatus::kClosed);

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto c = MakeChannel<int>();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // The timeout is far longer than the 20 ms before the cancel, so the context should end the
  // wait.
  r = Select(ctx, {RecvCase(c)}, Duration(5s));
  canceller.join();
  EXPECT_EQ(r.index, -1);
  EXPECT_EQ(r.status, RecvStatus::kCanceled);
}

// Many senders and selecting receivers: every value arrives exactly once.
TEST(SelectTest, NoValueIsLostOrDuplicatedUnderContention) {
  constexpr int kSenders = 4, kPerSender = 2000;
  auto a = MakeChannel<int>();
  auto b = MakeChannel<int>(3);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++) {
    senders.emplace_back([&, s] {
      // Odd senders use the unbuffered channel and even ones the buffered one, so both hand-over
      // paths are under load.
      auto& ch = s % 2 ? a : b;
      // Each sender has its own range, so a value is also its index in seen: sender 3 sends 6000
      // to 7999.
      for (int i = 0; i < kPerSender; i++) ASSERT_TRUE(ch->Send(s * kPerSender + i));
    });
  }
  std::vector<std::atomic<int>> seen(kSenders * kPerSender);
  std::atomic<int> received{0};
  std::vector<std::thread> receivers;
  for (int r = 0; r < 3; r++) {
    receivers.emplace_back([&] {
      for (;;) {
        std::optional<int> av, bv;
        // The timeout lets a receiver give up if a value went missing, instead of waiting for a
        // close that would not come.
        auto res = Select({RecvCase(a, &av), RecvCase(b, &bv)}, Duration(2s));
        if (res.status != RecvStatus::kValue) return;
        seen[static_cast<size_t>(res.index == 0 ? *av : *bv)]++;
        // The atomic increment gives the total of 8000 to exactly one thread, which then closes
        // both channels. A last Send still returns true, because it checks done before it looks at
        // the close.
        if (++received == kSenders * kPerSender) {
          a->Close();
          b->Close();
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(received, kSenders * kPerSender);
  for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i], 1) << i;
}

}  // namespace
}  // namespace halyard::util
