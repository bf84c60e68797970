/*
 * Checks expiry, repeated retrieval, reaping and concurrent use of the token manager. The first
 * two tests drive time through FakeClock, moving it forward between calls instead of sleeping. The
 * threaded one uses the default clock with a lifetime of a minute, long enough that nothing should
 * expire during the run.
 */
#include "tokenmanager/token_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace halyard::tokenmanager {
namespace {

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  Clock fn() {
    // Captures the clock by address, so the manager sees later changes to now, and the clock must
    // outlive its use there.
    return [this] { return now; };
  }
};

Payload PayloadFor(const std::string& addr) {
  Payload p;
  p.Header.Set("X-Test", addr);
  p.RemoteAddr = addr;
  auto user = std::make_shared<store::UserRecord>();
  user->Username = "ann";
  p.User = user;
  p.Credentials = std::make_shared<StringCredentials>("{\"user\":\"ann\"}");
  return p;
}

TEST(TokenManager, TokensLiveForTheLifetimeAndSurviveRetrieval) {
  FakeClock clock;
  auto tm = NewTokenManager(std::chrono::seconds(30), clock.fn());
  std::string a = tm->Create(PayloadFor("10.0.0.1")).value();
  std::string b = tm->Create(Payload{}).value();
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_TRUE(std::regex_match(b, std::regex("[0-9a-f]{32}"))) << b;

  clock.now += std::chrono::seconds(29);
  // Two rounds show that retrieving does not use the token up; at 29 of 30 seconds it is still
  // live.
  for (int i = 0; i < 2; i++) {
    auto p = tm->Retrieve(a);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->RemoteAddr, "10.0.0.1");
    EXPECT_EQ(p->Header.Get("X-Test"), "10.0.0.1");
    EXPECT_EQ(p->User->Username, "ann");
    EXPECT_EQ(p->Credentials->JSON().value(), "{\"user\":\"ann\"}");
  }
  EXPECT_EQ(tm->Retrieve(b)->User, nullptr);
  // Now 31 seconds after creation, past the lifetime of 30.
  clock.now += std::chrono::seconds(2);
  auto gone = tm->Retrieve(a);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ErrNoSuchToken));
  EXPECT_EQ(gone.error().Message(), "No such token.");
  EXPECT_FALSE(tm->Retrieve("not-a-token"));
}

TEST(TokenManager, ReapingRemovesOnlyExpiredTokensAndOnlyWhenCalled) {
  FakeClock clock;
  auto tm = NewTokenManager(std::chrono::seconds(30), clock.fn());
  std::string t0 = tm->Create(Payload{}).value();
  clock.now += std::chrono::seconds(10);
  std::string t10 = tm->Create(Payload{}).value();
  clock.now += std::chrono::seconds(10);
  std::string t20 = tm->Create(Payload{}).value();
  // 35 seconds have passed: the tokens expire at 30, 40 and 50, so t0 alone is due.
  clock.now += std::chrono::seconds(15);
  // Idle, the manager keeps what has expired.
  EXPECT_EQ(tm->Count(), 3);
  // Retrieve reaps before it looks up, which is what lowers the count to 2.
  EXPECT_FALSE(tm->Retrieve(t0));
  EXPECT_EQ(tm->Count(), 2);
  EXPECT_TRUE(tm->Retrieve(t10));
  EXPECT_TRUE(tm->Retrieve(t20));
}

TEST(TokenManager, ConcurrentCreatorsAndReadersAgree) {
  auto tm = NewTokenManager(std::chrono::minutes(1));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        std::string addr = std::to_string(t) + "/" + std::to_string(i);
        auto token = tm->Create(PayloadFor(addr));
        // A failed Create is turned into a failed Result, so both branches have one type and the
        // check below counts either failure.
        auto back = token ? tm->Retrieve(*token) : Result<Payload>(Unexpected(token.error()));
        if (!back || back->RemoteAddr != addr) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 200 tokens, none lost or reaped.
  EXPECT_EQ(tm->Count(), 800);
}

}  // namespace
}  // namespace halyard::tokenmanager
