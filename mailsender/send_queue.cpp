/*
 * Feeds a fixed set of sender threads from one deque. Push adds a mail under state_.mu, senderLoop
 * takes the oldest and delivers it with the lock released, and close shuts the intake, waits, then
 * stops and joins the threads. The condition variable changed serves both sides: it wakes idle
 * senders and tells a waiting close of progress.
 */
#include "mailsender/send_queue.h"

#include "mailsender/errors.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::mailsender {

// Zero senders become one, or queued mails would never run. A capacity of 0 refuses every mail, as
// 0 >= 0 holds in Push.
SendQueue::SendQueue(std::size_t senders, std::size_t capacity)
    : senders_(senders == 0 ? 1 : senders), capacity_(capacity) {}

SendQueue::~SendQueue() { (void)close(Duration(0)); }

void SendQueue::Push(std::string what, Send send, std::function<void(const Error&)> callback) {
  // Filled under the lock but reported after its release, so the callback may itself call Push
  // without a deadlock.
  std::optional<Error> refused;
  {
    std::lock_guard lock(state_.mu);
    if (state_.closed) {
      refused = ErrSendQueueClosed;
    } else if (state_.waiting.size() >= capacity_) {
      refused = Errorf("%w (%d mails waiting)", ErrSendQueueFull, state_.waiting.size());
    } else {
      state_.waiting.push_back(item{std::move(what), std::move(send), std::move(callback)});
      if (!state_.started) {
        state_.started = true;
        // Counted before the threads run, so close cannot take one that is still starting for one
        // that has ended.
        state_.threads = senders_;
        for (std::size_t i = 0; i < senders_; i++) threads_.emplace_back(senderLoop, std::ref(state_));
      }
      state_.changed.notify_all();
      return;
    }
  }
  if (callback) callback(*refused);
}

void SendQueue::senderLoop(state& s) {
  for (;;) {
    item next;
    std::list<std::string>::iterator mine;
    {
      std::unique_lock lock(s.mu);
      s.changed.wait(lock, [&] { return !s.waiting.empty() || s.closed; });
      if (s.waiting.empty()) {
        s.threads--;
        s.changed.notify_all();
        return;
      }
      next = std::move(s.waiting.front());
      s.waiting.pop_front();
      // List iterators survive other inserts and erases, so each sender removes exactly its own
      // entry, even when two mails share a label.
      mine = s.running.insert(s.running.end(), next.what);
    }
    Status sent = next.send(s.stop.first);
    // The mail is still in running here, so close does not count it as done until its callback has
    // returned.
    if (!sent && next.callback) next.callback(sent.error());
    std::lock_guard lock(s.mu);
    s.running.erase(mine);
    s.changed.notify_all();
  }
}

std::optional<SendQueue::dropped> SendQueue::close(Duration limit) {
  std::optional<dropped> out;
  {
    std::unique_lock lock(state_.mu);
    if (!state_.closed) {
      state_.closed = true;
      state_.changed.notify_all();
      const bool done = state_.changed.wait_for(lock, limit.chrono(), [&] {
        return state_.waiting.empty() && state_.running.empty() && state_.threads == 0;
      });
      out.emplace();
      if (!done) {
        // Emptied under the lock, so no sender can pick one up any more; the callbacks of these
        // mails are not called.
        for (item& i : state_.waiting) out->unsent.push_back(std::move(i.what));
        state_.waiting.clear();
        out->unfinished.assign(state_.running.begin(), state_.running.end());
      }
    }
  }
  // The senders under way end their deliveries; no thread of the queue
  // outlives this.
  state_.stop.second();
  // Makes overlapping closes join one after another; the later one finds the threads no longer
  // joinable. threads_ is stable here, because Push adds none once closed is set.
  std::lock_guard join(joinMu_);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  return out;
}

void SendQueue::Drain(zqlog::Logger& logger, Duration limit) {
  std::optional<dropped> d = close(limit);
  if (!d) return;
  for (const std::string& what : d->unsent) {
    logger.Warnf("Warning: Mail dropped at shutdown before it was sent: %s", what);
  }
  for (const std::string& what : d->unfinished) {
    logger.Warnf("Warning: Mail dropped at shutdown while it was being sent: %s", what);
  }
}

SendQueue& DefaultSendQueue() {
  // Never destroyed: a mail may still be pushed (and refused) during the
  // exit, after the drain.
  static SendQueue* queue = new SendQueue(4, 1000);
  return *queue;
}

}  // namespace halyard::mailsender
