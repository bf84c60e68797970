// The queue behind SendAsync: mails wait in a bounded queue and a small fixed
// set of sender threads delivers them in order, so a burst of mails never
// starts a thread per mail. The process has one (DefaultSendQueue); the entry
// point drains it at shutdown.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "util/errors.h"
#include "util/value.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::mailsender {

class SendQueue {
 public:
  // senders threads (started with the first mail) take mails from a queue of
  // at most capacity waiting mails.
  SendQueue(std::size_t senders, std::size_t capacity);
  // Drains with no wait; a queue the owner forgot to drain still ends.
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Queues send and returns at once; callback (may be empty) gets the error
  // of a failed send on a sender thread. A full queue (ErrSendQueueFull) or a
  // drained one (ErrSendQueueClosed) calls callback at once on the caller's
  // thread. what names the mail in the shutdown log ("to ..., subject ...").
  void Push(std::string what, std::function<Status()> send, std::function<void(const Error&)> callback);

  // Refuses further mails and waits up to limit for the queued and running
  // ones; each mail still waiting or being sent after that is logged as
  // dropped with a warning. Later calls do nothing.
  void Drain(zqlog::Logger& logger, Duration limit);

 private:
  struct item {
    std::string what;
    std::function<Status()> send;
    std::function<void(const Error&)> callback;
  };
  // Shared with the sender threads, which may outlive a drain that gave up.
  struct state {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<item> waiting;
    std::list<std::string> running;  // what of each mail being sent
    std::size_t threads = 0;         // sender threads still in their loop
    bool started = false;
    bool closed = false;
  };
  static void senderLoop(std::shared_ptr<state> s);

  const std::size_t senders_;
  const std::size_t capacity_;
  std::shared_ptr<state> state_ = std::make_shared<state>();
};

// The process's queue: 4 senders, up to 1000 waiting mails.
SendQueue& DefaultSendQueue();

}  // namespace halyard::mailsender
