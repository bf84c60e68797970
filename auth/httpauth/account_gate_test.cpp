/*
 * Drives an AccountGate through Enter and End and checks who gets a turn, who waits and who is
 * refused. An Attempt pairs a request, which carries the ticket from one run to the next, with a
 * recorder that notes whether the run was requeued and for what time it was woken. Holds of
 * seconds cost no waiting, since the tests compare that noted time and make the next run by hand.
 * A line stays taken until its turn ends or loses its last reference, so turns and attempts are
 * kept in variables or vectors.
 */
#include "auth/httpauth/account_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "services/testing/response_recorder.h"
#include "zqlog/capturing_logger.h"

namespace halyard::auth::httpauth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using services::testing::ResponseRecorder;

// One login request and the writer of its current run.
struct Attempt {
  explicit Attempt(std::string remote = "127.0.0.1:50000") { r.RemoteAddr = std::move(remote); }
  http::Request r = services::testing::NewRequest("POST", "/__login__");
  std::unique_ptr<ResponseRecorder> w = std::make_unique<ResponseRecorder>();

  // A refusal also gives null, after failing the test with its message, so tests that expect one
  // call the gate directly and look at the Result.
  std::shared_ptr<AccountTurn> Enter(AccountGate& gate, std::string_view user, std::string_view credential = {},
                                     AttemptOrigin from = {}) {
    auto turn = gate.Enter(user, credential, *w, r, from);
    EXPECT_TRUE(turn) << turn.error().Message();
    return turn ? *turn : nullptr;
  }
  // The handler's next run, as the listener makes it once woken.
  std::shared_ptr<AccountTurn> Rerun(AccountGate& gate, std::string_view user) {
    // A fresh recorder makes Requeued and WokenAt speak of this run alone. The request stays,
    // because its Resume holds the ticket that Enter exchanges for the turn.
    w = std::make_unique<ResponseRecorder>();
    return Enter(gate, user);
  }
};

// Both plain IPv6 rows share the groups 2001:db8:1:2 and differ after them, yet give one name. The
// mapped address gives the same name as its IPv4 form, so the form of an address opens no second
// line.
TEST(LoginSourceTest, NamesTheAddressOrTheIPv6NetworkOfAPeer) {
  const struct {
    std::string remote, want;
  } cases[] = {
      {"127.0.0.2:4000", "127.0.0.2"},
      {"[::ffff:127.0.0.2]:4000", "127.0.0.2"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff::1]:80", "2001:db8:1:2::/64"},
      {"@", "unix"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(LoginSource(c.remote), c.want);
  }
}

// Attempts made in this order on one gate, each kept open: what each gets.
// Lines are per address and account; the limits are small to reach.
TEST(AccountGateTest, EachAddressHasItsOwnShortLinePerAccount) {
  auto gate = NewAccountGate({.maxLines = 6, .maxLinesPerSource = 2, .maxWaiting = 2});
  gate->RememberGood("ann", "right");
  enum Want { kTurn, kOutsideLine, kWaits, kTooManyAttempts, kTooManyAccounts };
  const struct {
    const char* what;
    std::string remote, user, credential;
    Want want;
  } steps[] = {
      {"a known credential on an idle line", "10.0.0.1:1", "ann", "right", kOutsideLine},
      {"a guess after it, which held nobody up", "10.0.0.1:2", "ann", "guess", kTurn},
      {"from the same address, the name in another case", "10.0.0.1:3", "ANN", "", kWaits},
      {"a known credential behind a guess", "10.0.0.1:4", "ann", "right", kWaits},
      {"past the line's bound", "10.0.0.1:5", "ann", "", kTooManyAttempts},
      {"the same address mapped into IPv6", "[::ffff:10.0.0.1]:6", "ann", "", kTooManyAttempts},
      {"the owner from another address", "10.0.0.2:1", "ann", "", kTurn},
      {"a known credential from another address", "10.0.0.3:1", "ann", "right", kOutsideLine},
      {"another account from the first address", "10.0.0.1:7", "bob", "", kTurn},
      {"a third account from the first address", "10.0.0.1:8", "cy", "", kTooManyAccounts},
      {"that account from another address", "10.0.0.2:2", "cy", "", kTurn},
      {"one IPv6 host", "[2001:db8::1]:1", "ann", "", kTurn},
      {"another host of its /64", "[2001:db8::2]:1", "ann", "", kWaits},
      {"another /64", "[2001:db8:0:1::1]:1", "ann", "", kTurn},
      {"the gate full", "10.0.0.4:1", "ann", "", kTooManyAccounts},
  };
  // Both vectors keep the gate's state alive: a waiter keeps its place only while its request
  // holds the ticket, and a turn ends with its last reference. Without them later refusals would
  // become admissions.
  std::vector<std::unique_ptr<Attempt>> open;
  std::vector<std::shared_ptr<AccountTurn>> turns;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto& a = open.emplace_back(std::make_unique<Attempt>(step.remote));
    auto turn = gate->Enter(step.user, step.credential, *a->w, a->r);
    if (step.want == kTooManyAttempts || step.want == kTooManyAccounts) {
      ASSERT_FALSE(turn);
      EXPECT_TRUE(errors::Is(turn.error(), step.want == kTooManyAttempts ? ErrTooManyAttempts : ErrTooManyAccounts))
          << turn.error().Message();
      EXPECT_FALSE(a->w->Requeued()) << "refused at once";
      EXPECT_FALSE(a->r.Resume);
      continue;
    }
    ASSERT_TRUE(turn) << turn.error().Message();
    EXPECT_EQ(*turn == nullptr, step.want == kWaits);
    EXPECT_EQ(a->w->Requeued(), step.want == kWaits);
    if (*turn) {
      EXPECT_EQ((*turn)->InLine(), step.want == kTurn);
    }
    turns.push_back(*turn);
  }
  EXPECT_EQ(gate->Size(), 6u) << "a turn outside the line holds no line";

  // A waiter whose request goes makes room in its line.
  open[2].reset();
  // The line had two waiters, open[2] and open[3]. With the first gone one is left, so this
  // attempt is queued where the fifth step was refused.
  Attempt again("10.0.0.1:9");
  EXPECT_FALSE(again.Enter(*gate, "ann"));
  EXPECT_TRUE(again.w->Requeued());
}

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

  // The second run is made without waiting, so its End asks for a time about three seconds before
  // the hold is over. The third is still woken for the hold, as the later of the two times counts.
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

  // The destructor ends the turn at its own current time, so the wake time can only be bracketed
  // between two readings of the clock.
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
  // The fourth attempt already owns the turn here, though its handler has not run again, and its
  // ticket is the last reference. Dropping it ends the turn at the present time, yet the fifth
  // still gets the hold four seconds on.
  ASSERT_TRUE(fourthRequest->w->WokenAt());
  fourthRequest.reset();
  ASSERT_TRUE(fifth.w->WokenAt());
  EXPECT_EQ(*fifth.w->WokenAt(), hold) << "the hold of the last check still counts";
}

TEST(AccountGateTest, HoldsAtMostTheBoundOfLinesAndDropsIdleOnes) {
  auto gate = NewAccountGate({.maxLines = 2});
  Attempt a, b, c;
  auto ann = a.Enter(*gate, "ann");
  auto bob = b.Enter(*gate, "bob");
  auto refused = gate->Enter("cy", {}, *c.w, c.r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrTooManyAccounts));
  EXPECT_FALSE(c.w->Requeued());

  ann->End(Clock::now());
  EXPECT_EQ(gate->Size(), 1u) << "an account with nothing left to wait for is dropped";
  // This hold is really waited out, 50ms against a sleep of 60ms. Meanwhile cy takes the second of
  // two places, so dee gets in only if bob's line is dropped.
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

// A device token's attempts take a line of the token's own, which neither
// the address's bound nor its full line reaches, until the token fails too
// often in a row.
TEST(AccountGateTest, ADeviceTokenHasALineOfItsOwnUntilItFailsTooOften) {
  // One turn and one waiter for ann use up the address: a further attempt at ann finds the queue
  // full, and bob would need a second line. The token attempts below come from the same address,
  // so their turns show that the lines are separate.
  auto gate = NewAccountGate({.maxLinesPerSource = 1, .maxWaiting = 1, .maxDeviceFailures = 2});
  Attempt held("10.0.0.1:1"), waiting("10.0.0.1:2");
  auto heldTurn = held.Enter(*gate, "ann");
  ASSERT_TRUE(heldTurn);
  EXPECT_FALSE(waiting.Enter(*gate, "ann"));
  const auto refusal = [&](std::string_view user, AttemptOrigin from = {}) {
    Attempt a("10.0.0.1:3");
    auto turn = gate->Enter(user, {}, *a.w, a.r, from);
    return turn ? std::optional<Error>() : std::optional<Error>(turn.error());
  };
  ASSERT_TRUE(refusal("ann"));
  EXPECT_TRUE(errors::Is(*refusal("ann"), ErrTooManyAttempts));
  EXPECT_TRUE(errors::Is(*refusal("bob"), ErrTooManyAccounts));

  for (int failure = 1; failure <= 2; ++failure) {
    SCOPED_TRACE(failure);
    Attempt owner("10.0.0.1:4");
    auto turn = owner.Enter(*gate, "ANN", {}, {.device = "t1"});
    ASSERT_TRUE(turn) << "the token's own line is free";
    EXPECT_TRUE(turn->InLine());
    EXPECT_TRUE(turn->ByDevice());
    // The first pass brings the token to 1 failure of 2, so it still has its line; the second
    // starts the lockout. Ending at the current time leaves no hold, so the second pass gets its
    // turn at once.
    turn->End(Clock::now(), true);
  }
  EXPECT_TRUE(errors::Is(*refusal("ann", {.device = "t1"}), ErrTooManyAttempts))
      << "two failures in a row: the token waits at its address like anyone";

  Attempt other("10.0.0.1:5");
  auto bob = other.Enter(*gate, "bob", {}, {.device = "t2"});
  ASSERT_TRUE(bob) << "past the address's bound of accounts";
  // The token t2 fails, succeeds and fails, so its count runs 1, 0, 1 and stays under 2. Without
  // the reset the fourth attempt would fall back to the address, whose single line is taken by
  // ann.
  bob->End(Clock::now(), true);
  Attempt again("10.0.0.1:6");
  auto bobAgain = again.Enter(*gate, "bob", {}, {.device = "t2"});
  ASSERT_TRUE(bobAgain);
  bobAgain->End(Clock::now());
  Attempt third("10.0.0.1:7");
  auto afterSuccess = third.Enter(*gate, "bob", {}, {.device = "t2"});
  ASSERT_TRUE(afterSuccess) << "a success starts the count again";
  afterSuccess->End(Clock::now(), true);
  Attempt fourth("10.0.0.1:8");
  EXPECT_TRUE(fourth.Enter(*gate, "bob", {}, {.device = "t2"}));
  heldTurn->End(Clock::now());
}

// What a gate reported: its log lines and its refusals by reason.
struct Reported {
  std::shared_ptr<zqlog::CapturingLogger> logger = zqlog::NewCapturingLogger({});
  std::mutex mu;
  std::map<std::string, int> counted;
  // The callback points back at this object, which must outlive the gate's calls to it. The tests
  // declare it before the gate, so it is destroyed after their reference to the gate.
  GateReports Reports() {
    return {logger, [this](std::string_view reason) {
              std::lock_guard lock(mu);
              ++counted[std::string(reason)];
            }};
  }
  // The lines logged, once at least want are there or two seconds passed.
  std::vector<std::string> Logged(size_t want) {
    std::vector<std::string> logged;
    // Polls up to 100 times, 20ms apart. On a timeout it returns what there is, so a missing line
    // shows as a failed comparison and not as a hang; lines beyond want are returned too.
    for (int i = 0; i < 100 && logged.size() < want; ++i) {
      std::this_thread::sleep_for(20ms);
      logged = logger->Messages();
    }
    return logged;
  }
  std::map<std::string, int> Counted() {
    std::lock_guard lock(mu);
    return counted;
  }
};

// Filling the table of failing tokens with tokens of one's own leaves
// another token's lockout as it was.
TEST(AccountGateTest, ManyFailingTokensDoNotLiftAnothersLockout) {
  // Five tokens fail while maxLines is 3, and one failure locks a token out. The lockout of ten
  // minutes cannot run out during the test, so if the first token were trusted again, its entry
  // must have been lost.
  auto gate = NewAccountGate({.maxLines = 3, .maxDeviceFailures = 1, .deviceLockout = std::chrono::seconds(600)});
  const auto fail = [&](const char* token, const char* user) {
    Attempt a("10.0.0.1:1");
    auto turn = a.Enter(*gate, user, {}, {.device = token});
    ASSERT_TRUE(turn);
    turn->End(Clock::now(), true);
  };
  fail("victim", "ann");
  for (const char* own : {"own-1", "own-2", "own-3", "own-4"}) fail(own, "mallory");
  Attempt again("10.0.0.2:1");
  auto turn = again.Enter(*gate, "ann", {}, {.device = "victim"});
  ASSERT_TRUE(turn);
  EXPECT_FALSE(turn->ByDevice()) << "still locked out: it queues at its address";
}

// An account takes accountFailures failed checks in a window over all
// addresses, those under way counted and those waiting their turn not; past
// them attempts are refused unchecked, with the time the pause ends, except
// with a trusted device token: the credential that passed last is refused
// too, without being compared. A success gives its place back.
TEST(AccountGateTest, AnAccountsFailuresAcrossAddressesHaveABudget) {
  Reported reported;
  // The steps up to the sleep have to fit within the 400ms window, or the first failures leave it
  // and the expected refusals do not come.
  auto gate = NewAccountGate({.accountFailures = 3, .accountWindow = 400ms, .episodeQuiet = 100ms}, reported.Reports());
  gate->RememberGood("ann", "right");
  int port = 0;
  std::vector<std::unique_ptr<Attempt>> open;
  // An attempt from a fresh address, or from the given one; its turn, or
  // its refusal.
  const auto attempt = [&](const char* user, AttemptOrigin from = {}, std::string_view credential = {},
                           const std::string& remote = {}) -> Result<std::shared_ptr<AccountTurn>> {
    auto& a = open.emplace_back(
        std::make_unique<Attempt>(remote.empty() ? "10.0.1." + std::to_string(++port) + ":1" : remote));
    return gate->Enter(user, credential, *a->w, a->r, from);
  };
  const auto began = std::chrono::system_clock::now();
  for (int i = 0; i < 2; ++i) attempt("ann").value()->End(Clock::now(), true);
  auto inProgress = attempt("ANN").value();
  ASSERT_TRUE(inProgress);
  // Behind the check under way, from its address: waiting holds no place.
  auto behind = attempt("ann", {}, {}, "10.0.1.3:2");
  ASSERT_TRUE(behind);
  EXPECT_FALSE(*behind);
  const struct {
    std::string name, user;
    AttemptOrigin from;
    std::string credential;
    bool admitted;
  } cases[] = {
      {"a fourth address, two failures and one check under way", "ann", {}, "", false},
      {"with a wrong password sent before", "ann", {}, "wrong", false},
      {"the credential that passed last", "ann", {}, "right", false},
      {"the owner's device token", "ann", {.device = "t1"}, "", true},
      {"another account", "bob", {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto turn = attempt(c.user.c_str(), c.from, c.credential);
    EXPECT_EQ(turn.has_value(), c.admitted);
    if (!turn) {
      EXPECT_TRUE(errors::Is(turn.error(), ErrTooManyFailures)) << turn.error().Message();
      const AccountPaused* paused = errors::As<AccountPaused>(turn.error());
      ASSERT_NE(paused, nullptr);
      // The first failure falls shortly after began and leaves the window 400ms later, so the
      // pause should end near began + 400ms; the bounds allow 100ms either way.
      EXPECT_GT(paused->until, began + 300ms) << "the window runs from the first failure";
      EXPECT_LT(paused->until, began + 500ms);
    }
    if (turn && *turn) (*turn)->End(Clock::now());
  }
  // The success brings the budget back to 2 of 3, and the waiter's rerun takes the third place.
  // Its failure keeps that place, so the next attempt is refused: the fourth refusal, after three
  // in the table.
  inProgress->End(Clock::now());
  auto third = open[3]->Rerun(*gate, "ann");
  ASSERT_TRUE(third) << "a success gave its place back to the one behind it";
  third->End(Clock::now(), true);
  EXPECT_FALSE(attempt("ann"));
  // Long enough for the latest failure to leave the 400ms window, and for the 100ms of quiet that
  // closes the episode.
  std::this_thread::sleep_for(450ms);
  EXPECT_TRUE(attempt("ann")) << "the failures left the window";

  EXPECT_EQ(reported.Logged(1), (std::vector<std::string>{
                        "Refused unchecked login attempts for account \"ann\": 4 (3 failed attempts within 400ms)"}));
  EXPECT_EQ(reported.Counted(), (std::map<std::string, int>{{"too_many_failures", 4}}));
}

// Names no user holds are counted in memory, at most maxLines of them; past
// that they share one budget, so that made-up names take no more room.
TEST(AccountGateTest, NamesPastTheBoundShareOneBudget) {
  // ghost-1 and ghost-2 get budgets of their own. ghost-3 and ghost-4 spend the 2 places of the
  // shared one, so ghost-5 is refused without a failure of its own. ghost-1 still has its own
  // count: a second failure is admitted, a third attempt is not.
  auto gate = NewAccountGate({.maxLines = 2, .accountFailures = 2});
  const auto fail = [&](const std::string& user) {
    Attempt a("10.0.2.1:1");
    auto turn = gate->Enter(user, {}, *a.w, a.r);
    // Ending without a hold drops the line at once, so the bound of 2 lines does not refuse the
    // later names.
    if (turn && *turn) (*turn)->End(Clock::now(), true);
    return turn.has_value();
  };
  const struct {
    std::string user;
    bool admitted;
  } steps[] = {
      {"ghost-1", true}, {"ghost-2", true}, {"ghost-3", true}, {"ghost-4", true},
      {"ghost-5", false}, {"ghost-1", true}, {"ghost-1", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.user);
    EXPECT_EQ(fail(step.user), step.admitted);
  }
}

// Each refusal is counted by its reason; each source's refusals are logged
// once, with their count, after they have stopped for a while.
TEST(AccountGateTest, RefusalsAreCountedAndLoggedOncePerEpisodeOfASource) {
  Reported reported;
  // With one line per address and one waiter per line, the third attempt at ann meets a full
  // queue, while bob, cy and dee would each need a second line.
  auto gate = NewAccountGate({.maxLinesPerSource = 1, .maxWaiting = 1, .episodeQuiet = 200ms}, reported.Reports());
  std::vector<std::unique_ptr<Attempt>> open;
  std::vector<std::shared_ptr<AccountTurn>> turns;
  const auto attempt = [&](const char* remote, const char* user) {
    auto& a = open.emplace_back(std::make_unique<Attempt>(remote));
    auto turn = gate->Enter(user, {}, *a->w, a->r);
    if (turn && *turn) turns.push_back(*turn);
    return turn.has_value();
  };
  ASSERT_TRUE(attempt("10.0.0.1:1", "ann"));
  ASSERT_TRUE(attempt("10.0.0.1:2", "ann"));
  EXPECT_FALSE(attempt("10.0.0.1:3", "ann"));
  EXPECT_FALSE(attempt("10.0.0.1:4", "bob"));
  EXPECT_FALSE(attempt("10.0.0.1:5", "cy"));
  ASSERT_TRUE(attempt("[2001:db8::1]:1", "ann"));
  EXPECT_FALSE(attempt("[2001:db8::2]:1", "bob"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(attempt("10.0.0.1:6", "dee")) << "the same episode, which goes on";
  EXPECT_TRUE(reported.logger->Messages().empty());

  std::vector<std::string> logged = reported.Logged(2);
  // The two sources' episodes close independently, so sorting keeps the order of their log lines
  // out of the comparison.
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "Refused unchecked login attempts from 10.0.0.1: 4 (3 with too many accounts in progress, 1 "
                        "with too many attempts waiting for one account)",
                        "Refused unchecked login attempts from 2001:db8::/64: 1 (1 with too many accounts in progress)",
                    }));
  EXPECT_EQ(reported.Counted(), (std::map<std::string, int>{{"too_many_accounts", 4}, {"too_many_attempts", 1}}));
}

}  // namespace
}  // namespace halyard::auth::httpauth
