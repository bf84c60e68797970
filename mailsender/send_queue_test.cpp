/*
 * Exercises the queue with real threads: its fixed number of senders, its refusals, its drain at a
 * limit and its destructor. Held sends, kept behind a Gate, let a test settle which mail is
 * running and which ones wait before it goes on. Drain and the destructor join the senders, so
 * what callbacks wrote can be read afterwards without a lock.
 */
#include "mailsender/send_queue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mailsender/errors.h"
#include "util/fmt.h"
#include "zqlog/capturing_logger.h"

namespace halyard::mailsender {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A send that holds its sender thread until released or stopped.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> ran{0};
};

SendQueue::Send heldSend(const std::shared_ptr<Gate>& g) {
  return [g](const Context& stop) -> Status {
    // Only the first send reports in, since setting a promise twice throws.
    if (g->ran++ == 0) g->entered.set_value();
    // Polls every 5 ms, so the thread notices a stop as well as the gate's opening.
    while (g->opened.wait_for(5ms) != std::future_status::ready) {
      if (stop.Done()) return Unexpected(Errorf("held: %w", ErrCanceled));
    }
    return Ok();
  };
}

class SendQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
};

TEST_F(SendQueueTest, ABurstRunsOnTheFixedSendersAndReportsOnlyFailures) {
  SendQueue q(2, 100);
  struct counts {
    std::atomic<int> active{0}, most{0}, sent{0}, failed{0};
  };
  auto c = std::make_shared<counts>();
  for (int i = 0; i < 50; i++) {
    q.Push(
        "mail " + std::to_string(i),
        [c, i](const Context&) -> Status {
          int now = ++c->active;
          // Raises most to now without losing a higher value from another thread: a failed
          // exchange reloads m, so with now at 1 and most already 2 the loop ends.
          for (int m = c->most; now > m && !c->most.compare_exchange_weak(m, now);) {
          }
          std::this_thread::sleep_for(1ms);
          c->active--;
          c->sent++;
          // Odd i fail, which makes 25 of the 50 mails.
          if (i % 2 == 1) return Unexpected(errors::New("refused"));
          return Ok();
        },
        [c](const Error& e) {
          EXPECT_EQ(e.Message(), "refused");
          c->failed++;
        });
  }
  // Far longer than 50 sends of about 1 ms need, so nothing is dropped and the log stays empty.
  q.Drain(*logger_, Duration(30s));
  EXPECT_EQ(c->sent, 50);
  EXPECT_EQ(c->failed, 25);
  EXPECT_LE(c->most, 2);
  EXPECT_THAT(logger_->Messages(), ElementsAre());
}

TEST_F(SendQueueTest, AFullOrDrainedQueueRefusesAtOnceOnTheCallersThread) {
  SendQueue q(1, 2);
  auto g = std::make_shared<Gate>();
  q.Push("a", heldSend(g), nullptr);
  // Waits until a has left the waiting list; otherwise a and b could fill its 2 places and c would
  // be refused.
  g->entered.get_future().wait();
  q.Push("b", heldSend(g), nullptr);
  q.Push("c", heldSend(g), nullptr);

  std::vector<std::string> refusals;
  const auto caller = std::this_thread::get_id();
  auto refused = [&](const Error& e) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    refusals.push_back(e.Message());
    EXPECT_TRUE(errors::Is(e, ErrSendQueueFull) || errors::Is(e, ErrSendQueueClosed)) << e.Message();
  };
  // With a held and b and c waiting, 2 >= 2 refuses d.
  q.Push("d", heldSend(g), refused);
  g->open.set_value();
  q.Drain(*logger_, Duration(30s));
  q.Push("e", heldSend(g), refused);
  EXPECT_THAT(refusals, ElementsAre("mail queue is full (2 mails waiting)", "mail queue is closed"));
  EXPECT_EQ(g->ran, 3);
}

TEST_F(SendQueueTest, DrainGivesUpAtTheLimitStopsTheMailUnderWayAndLogsWhatItDrops) {
  SendQueue q(1, 10);
  auto g = std::make_shared<Gate>();
  std::vector<std::string> failures;
  q.Push("to [a@example.com], subject [first]", heldSend(g), [&](const Error& e) {
    EXPECT_TRUE(errors::Is(e, ErrCanceled)) << e.Message();
    failures.push_back(e.Message());
  });
  g->entered.get_future().wait();
  // The only sender is held, so this mail and the next are still waiting when the limit passes.
  q.Push("to [b@example.com], subject [second]", heldSend(g), nullptr);
  q.Push("to [c@example.com], subject [third]", heldSend(g), nullptr);

  const auto start = std::chrono::steady_clock::now();
  // The gate stays shut, so the wait lasts the full 200 ms; the stop then frees the sender at its
  // next poll.
  q.Drain(*logger_, Duration(200ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 10s);
  EXPECT_THAT(logger_->Messages(),
              ElementsAre("Warning: Mail dropped at shutdown before it was sent: to [b@example.com], subject [second]",
                          "Warning: Mail dropped at shutdown before it was sent: to [c@example.com], subject [third]",
                          "Warning: Mail dropped at shutdown while it was being sent: to [a@example.com], subject "
                          "[first]"));
  // The drain returns with the sender gone: the mail under way was stopped
  // and its failure reported; the dropped ones never run.
  EXPECT_THAT(failures, ElementsAre("held: context canceled"));
  EXPECT_EQ(g->ran, 1);
  g->open.set_value();
}

TEST_F(SendQueueTest, DestroyingAQueueStopsAndJoinsItsSenders) {
  auto g = std::make_shared<Gate>();
  // Declared outside the block to outlive the queue, whose sender thread writes to it.
  std::atomic<int> stopped = 0;
  {
    SendQueue q(2, 10);
    q.Push("held", heldSend(g), [&](const Error&) { stopped++; });
    // Without this wait the destructor could find the mail still queued and drop it, and its
    // callback would never run.
    g->entered.get_future().wait();
  }
  EXPECT_EQ(stopped.load(), 1);
  g->open.set_value();
}

}  // namespace
}  // namespace halyard::mailsender
