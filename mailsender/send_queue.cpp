#include "mailsender/send_queue.h"

#include <optional>
#include <thread>
#include <vector>

#include "mailsender/errors.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::mailsender {

SendQueue::SendQueue(std::size_t senders, std::size_t capacity)
    : senders_(senders == 0 ? 1 : senders), capacity_(capacity) {}

SendQueue::~SendQueue() {
  // Senders still busy finish on their own: they share the state.
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->changed.notify_all();
}

void SendQueue::Push(std::string what, std::function<Status()> send, std::function<void(const Error&)> callback) {
  std::optional<Error> refused;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) {
      refused = ErrSendQueueClosed;
    } else if (state_->waiting.size() >= capacity_) {
      refused = Errorf("%w (%d mails waiting)", ErrSendQueueFull, state_->waiting.size());
    } else {
      state_->waiting.push_back(item{std::move(what), std::move(send), std::move(callback)});
      if (!state_->started) {
        state_->started = true;
        state_->threads = senders_;
        // Detached: a drain that gives up leaves them to the process exit;
        // a drain that does not waits until each has left its loop.
        for (std::size_t i = 0; i < senders_; i++) std::thread(senderLoop, state_).detach();
      }
      state_->changed.notify_all();
      return;
    }
  }
  if (callback) callback(*refused);
}

void SendQueue::senderLoop(std::shared_ptr<state> s) {
  for (;;) {
    item next;
    std::list<std::string>::iterator mine;
    {
      std::unique_lock lock(s->mu);
      s->changed.wait(lock, [&] { return !s->waiting.empty() || s->closed; });
      if (s->waiting.empty()) {
        s->threads--;
        s->changed.notify_all();
        return;
      }
      next = std::move(s->waiting.front());
      s->waiting.pop_front();
      mine = s->running.insert(s->running.end(), next.what);
    }
    Status sent = next.send();
    if (!sent && next.callback) next.callback(sent.error());
    std::lock_guard lock(s->mu);
    s->running.erase(mine);
    s->changed.notify_all();
  }
}

void SendQueue::Drain(zqlog::Logger& logger, Duration limit) {
  std::vector<std::string> unsent;
  std::vector<std::string> unfinished;
  {
    std::unique_lock lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->changed.notify_all();
    const bool done = state_->changed.wait_for(lock, limit.chrono(), [&] {
      return state_->waiting.empty() && state_->running.empty() && state_->threads == 0;
    });
    if (done) return;
    for (item& i : state_->waiting) unsent.push_back(std::move(i.what));
    state_->waiting.clear();
    unfinished.assign(state_->running.begin(), state_->running.end());
  }
  for (const std::string& what : unsent) logger.Warnf("Warning: Mail dropped at shutdown before it was sent: %s", what);
  for (const std::string& what : unfinished) {
    logger.Warnf("Warning: Mail dropped at shutdown while it was being sent: %s", what);
  }
}

SendQueue& DefaultSendQueue() {
  // Never destroyed: sender threads a drain gave up on may still use it.
  static SendQueue* queue = new SendQueue(4, 1000);
  return *queue;
}

}  // namespace halyard::mailsender
