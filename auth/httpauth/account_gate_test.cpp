#include "auth/httpauth/account_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "services/testing/response_recorder.h"

namespace halyard::auth::httpauth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using services::testing::ResponseRecorder;

// One login request and the writer of its current run.
struct Attempt {
  http::Request r = services::testing::NewRequest("POST", "/__login__");
  std::unique_ptr<ResponseRecorder> w = std::make_unique<ResponseRecorder>();

  std::shared_ptr<AccountTurn> Enter(AccountGate& gate, std::string_view user) {
    auto turn = gate.Enter(user, *w, r);
    EXPECT_TRUE(turn) << turn.error().Message();
    return turn ? *turn : nullptr;
  }
  // The handler's next run, as the listener makes it once woken.
  std::shared_ptr<AccountTurn> Rerun(AccountGate& gate, std::string_view user) {
    w = std::make_unique<ResponseRecorder>();
    return Enter(gate, user);
  }
};

TEST(AccountGateTest, AttemptsOfOneAccountTakeTurnsEachAfterTheHoldBefore) {
  auto gate = NewAccountGate();
  Attempt first, second, third, other;
  auto turn = first.Enter(*gate, "ann");
  ASSERT_TRUE(turn);
  EXPECT_FALSE(first.w->Requeued());

  EXPECT_FALSE(second.Enter(*gate, "ANN")) << "names are compared ignoring case";
  EXPECT_TRUE(second.w->Requeued());
  EXPECT_TRUE(second.r.Resume) << "the ticket waits in the request";
  EXPECT_FALSE(third.Enter(*gate, "Ann"));
  EXPECT_TRUE(other.Enter(*gate, "bob")) << "another account is not held";

  const auto hold = Clock::now() + 3s;
  turn->End(hold);
  ASSERT_TRUE(second.w->WokenAt());
  EXPECT_EQ(*second.w->WokenAt(), hold);
  EXPECT_FALSE(third.w->WokenAt()) << "one turn at a time";

  auto secondTurn = second.Rerun(*gate, "ann");
  ASSERT_TRUE(secondTurn) << "the woken run proceeds with its ticket";
  EXPECT_FALSE(second.w->Requeued());
  EXPECT_FALSE(second.r.Resume);

  const auto success = Clock::now();
  secondTurn->End(success);
  ASSERT_TRUE(third.w->WokenAt());
  EXPECT_EQ(*third.w->WokenAt(), hold) << "a success does not cut short the hold before it";
}

TEST(AccountGateTest, AnAttemptDuringTheLastHoldWaitsForItsEnd) {
  auto gate = NewAccountGate();
  Attempt first, late;
  const auto hold = Clock::now() + 2s;
  first.Enter(*gate, "ann")->End(hold);

  EXPECT_FALSE(late.Enter(*gate, "ann"));
  EXPECT_TRUE(late.w->Requeued());
  ASSERT_TRUE(late.w->WokenAt()) << "nobody runs, so it is woken at once for the hold's end";
  EXPECT_EQ(*late.w->WokenAt(), hold);
  EXPECT_TRUE(late.Rerun(*gate, "ann"));
}

TEST(AccountGateTest, TurnsEndOnEveryExitAndGoneWaitersAreSkipped) {
  auto gate = NewAccountGate();
  Attempt first, gone, third;
  auto turn = first.Enter(*gate, "ann");
  auto goneRequest = std::make_unique<Attempt>();
  EXPECT_FALSE(goneRequest->Enter(*gate, "ann"));
  EXPECT_FALSE(third.Enter(*gate, "ann"));
  goneRequest.reset();  // its connection closed before its turn

  const auto before = Clock::now();
  turn.reset();  // an error or an exception: no End
  ASSERT_TRUE(third.w->WokenAt());
  EXPECT_GE(*third.w->WokenAt(), before);
  EXPECT_LE(*third.w->WokenAt(), Clock::now());

  // A woken run whose request goes before it ran passes the turn on.
  const auto hold = Clock::now() + 4s;
  third.Rerun(*gate, "ann")->End(hold);
  Attempt fourth, fifth;
  auto fourthRequest = std::make_unique<Attempt>();
  EXPECT_FALSE(fourthRequest->Enter(*gate, "ann"));
  EXPECT_FALSE(fifth.Enter(*gate, "ann"));
  ASSERT_TRUE(fourthRequest->w->WokenAt());
  fourthRequest.reset();
  ASSERT_TRUE(fifth.w->WokenAt());
  EXPECT_EQ(*fifth.w->WokenAt(), hold) << "the hold of the last check still counts";
}

TEST(AccountGateTest, HoldsAtMostTheBoundOfAccountsAndDropsIdleOnes) {
  auto gate = NewAccountGate(2);
  Attempt a, b, c;
  auto ann = a.Enter(*gate, "ann");
  auto bob = b.Enter(*gate, "bob");
  auto refused = gate->Enter("cy", *c.w, c.r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrTooManyAccounts));
  EXPECT_FALSE(c.w->Requeued());

  ann->End(Clock::now());
  EXPECT_EQ(gate->Size(), 1u) << "an account with nothing left to wait for is dropped";
  bob->End(Clock::now() + 50ms);
  EXPECT_EQ(gate->Size(), 1u) << "kept while its hold runs";
  auto cy = c.Enter(*gate, "cy");
  EXPECT_TRUE(cy);
  std::this_thread::sleep_for(60ms);
  Attempt d;
  auto dee = d.Enter(*gate, "dee");
  EXPECT_TRUE(dee) << "the passed hold's account made room";
  EXPECT_EQ(gate->Size(), 2u);
}

}  // namespace
}  // namespace halyard::auth::httpauth
