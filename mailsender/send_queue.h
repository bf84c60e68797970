// The queue behind SendAsync: mails wait in a bounded queue and a small fixed
// set of sender threads delivers them in order, so a burst of mails never
// starts a thread per mail. The queue owns its threads: the process has one
// queue (DefaultSendQueue), which the entry point drains, and so joins,
// before the store closes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::mailsender {

class SendQueue {
 public:
  // A mail's delivery. stop ends when a drain gives up on the mail; the
  // delivery then ends as soon as it can (its connection is cut).
  using Send = std::function<Status(const Context& stop)>;

  // senders threads (started with the first mail) take mails from a queue of
  // at most capacity waiting mails.
  SendQueue(std::size_t senders, std::size_t capacity);
  // Drains with no wait: the mails under way are stopped and the senders
  // joined, also when the owner forgot to drain.
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Queues send and returns at once; callback (may be empty) gets the error
  // of a failed send on a sender thread. A full queue (ErrSendQueueFull) or a
  // drained one (ErrSendQueueClosed) calls callback at once on the caller's
  // thread. what names the mail in the shutdown log ("to ..., subject ...").
  void Push(std::string what, Send send, std::function<void(const Error&)> callback);

  // Refuses further mails and waits up to limit for the queued and running
  // ones; each mail still waiting after that is dropped and each one being
  // sent is stopped, both logged as dropped with a warning. Returns once
  // every sender thread has ended (a stopped mail's callback has run then).
  // Later calls do nothing.
  void Drain(zqlog::Logger& logger, Duration limit);

 private:
  struct item {
    std::string what;
    Send send;
    std::function<void(const Error&)> callback;
  };
  struct state {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<item> waiting;
    std::list<std::string> running;  // what of each mail being sent
    std::size_t threads = 0;         // sender threads still in their loop
    bool started = false;
    bool closed = false;
    std::pair<Context, CancelFunc> stop = WithCancel(Context::Background());
  };
  static void senderLoop(state& s);
  // Closes, waits up to limit, stops what is left and joins the senders;
  // what was dropped, when this call closed the queue.
  struct dropped {
    std::vector<std::string> unsent;
    std::vector<std::string> unfinished;
  };
  std::optional<dropped> close(Duration limit);

  const std::size_t senders_;
  const std::size_t capacity_;
  state state_;
  std::mutex joinMu_;
  std::vector<std::thread> threads_;  // added under state_.mu until closed
};

// The process's queue: 4 senders, up to 1000 waiting mails.
SendQueue& DefaultSendQueue();

}  // namespace halyard::mailsender
