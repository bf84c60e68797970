/*
 * Reads five blocked signals from a signalfd on one thread and passes each to the channels and
 * handlers subscribed to it. Notify and Handle add to one subscription list, and run calls deliver
 * for each signal it reads. Starting and stopping the thread has a lock of its own, life. Where
 * running and m are held together, running is taken first; keep that order, or a delivery and a
 * subscriber could wait for each other.
 */
#include "util/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "util/fmt.h"
#include "util/thread_name.h"

namespace halyard::util::signals {

namespace {

// The thread mask, the signalfd and the filter in wantedOf are built from this one list, so a
// signal is blocked, read and accepted together.
constexpr int kHandled[] = {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2};

sigset_t handledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHandled) sigaddset(&set, s);
  return set;
}

// Holds either a channel or a handler, with the other pointer null. Channels keep id 0; handler
// ids start at 1.
struct subscription {
  std::shared_ptr<Channel<int>> ch;  // or a handler
  std::shared_ptr<std::function<void(int)>> handler;
  uint64_t id = 0;
  std::set<int> sigs;
};

struct state {
  std::mutex m;  // guards subs and lastId
  std::vector<subscription> subs;
  uint64_t lastId = 0;
  // Held while handlers run, apart from m so that subscribing never waits
  // for a handler.
  std::mutex running;
  std::thread::id runner;  // the signal thread's id

  std::mutex life;  // guards the thread and its descriptors
  std::thread thread;
  int sigfd = -1;
  int stopfd = -1;
};

state& st() {
  // Leaked: the signal thread may still run during static destruction.
  static state* s = new state();
  return *s;
}

void deliver(int signo) {
  state& s = st();
  std::lock_guard running(s.running);
  // The copied pointers keep a handler alive even if its subscription is erased meanwhile. The
  // calls come after m is released, so a handler may itself subscribe or stop a subscription.
  std::vector<std::shared_ptr<std::function<void(int)>>> handlers;
  {
    std::lock_guard lock(s.m);
    for (const subscription& sub : s.subs) {
      if (!sub.sigs.contains(signo)) continue;
      if (sub.ch) {
        sub.ch->TrySend(signo);
      } else {
        handlers.push_back(sub.handler);
      }
    }
  }
  for (const auto& h : handlers) (*h)(signo);
}

std::set<int> wantedOf(const std::vector<int>& sigs) {
  std::set<int> wanted;
  for (int sig : sigs) {
    if (std::find(std::begin(kHandled), std::end(kHandled), sig) != std::end(kHandled)) {
      wanted.insert(sig);
    }
  }
  // Tests the caller's list, not the filtered one: a list with only unhandled signals gives an
  // empty set that matches nothing, not all five.
  if (sigs.empty()) wanted.insert(std::begin(kHandled), std::end(kHandled));
  return wanted;
}

void run(int sigfd, int stopfd) {
  NameThisThread("halyard-signal");
  {
    // StopHandler reads runner from other threads, hence the lock.
    std::lock_guard lock(st().m);
    st().runner = std::this_thread::get_id();
  }
  sigset_t set = handledSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {stopfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the signal descriptor, so a stop wins over a signal that is ready at the same
    // time.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info;
    ssize_t n = ::read(sigfd, &info, sizeof info);
    // The descriptor does not block, so a read that finds nothing returns at once and the loop
    // goes back to poll.
    if (n != static_cast<ssize_t>(sizeof info)) continue;  // EAGAIN, EINTR
    deliver(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace

void BlockProcessSignals() {
  sigset_t set = handledSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

Status StartSignalThread() {
  state& s = st();
  std::lock_guard lock(s.life);
  if (s.thread.joinable()) return Ok();
  sigset_t set = handledSet();
  int sigfd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sigfd < 0) return Unexpected(Errorf("cannot create signalfd: %s", std::strerror(errno)));
  int stopfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopfd < 0) {
    Error e = Errorf("cannot create eventfd: %s", std::strerror(errno));
    ::close(sigfd);
    return Unexpected(e);
  }
  try {
    // The thread gets the descriptors as arguments because the fields in s are set only after it
    // has started; if it cannot start, both are closed here and the state stays unchanged.
    s.thread = std::thread(run, sigfd, stopfd);
  } catch (const std::system_error& e) {
    ::close(sigfd);
    ::close(stopfd);
    return Unexpected(Errorf("cannot start signal thread: %s", e.what()));
  }
  s.sigfd = sigfd;
  s.stopfd = stopfd;
  return Ok();
}

void Notify(std::shared_ptr<Channel<int>> ch, std::vector<int> sigs) {
  if (!ch) return;
  std::set<int> wanted = wantedOf(sigs);
  state& s = st();
  std::lock_guard lock(s.m);
  for (subscription& sub : s.subs) {
    // One channel has at most one subscription, so a signal asked for twice is still sent to it
    // once.
    if (sub.ch == ch) {
      sub.sigs.merge(wanted);
      return;
    }
  }
  s.subs.push_back(subscription{std::move(ch), nullptr, 0, std::move(wanted)});
}

void Stop(const std::shared_ptr<Channel<int>>& ch) {
  state& s = st();
  std::lock_guard lock(s.m);
  std::erase_if(s.subs, [&](const subscription& sub) { return sub.ch && sub.ch == ch; });
}

uint64_t Handle(std::vector<int> sigs, std::function<void(int)> handler) {
  state& s = st();
  std::lock_guard lock(s.m);
  subscription sub;
  sub.handler = std::make_shared<std::function<void(int)>>(std::move(handler));
  sub.id = ++s.lastId;
  sub.sigs = wantedOf(sigs);
  s.subs.push_back(std::move(sub));
  return s.lastId;
}

void StopHandler(uint64_t id) {
  state& s = st();
  bool onRunner = false;
  {
    // The subscription is erased before waiting on running: a delivery that copied the handler
    // earlier still holds running, and a later one no longer finds it.
    std::lock_guard lock(s.m);
    std::erase_if(s.subs, [&](const subscription& sub) { return sub.handler && sub.id == id; });
    // On the signal thread deliver already holds running further up the stack, so waiting for it
    // there would never end.
    onRunner = s.runner == std::this_thread::get_id();
  }
  // Waits for a delivery under way.
  if (!onRunner) std::lock_guard running(s.running);
}

void StopSignalThread() {
  state& s = st();
  std::lock_guard lock(s.life);
  if (!s.thread.joinable()) return;
  // An eventfd takes 8-byte writes; a nonzero count makes it readable and wakes the poll, which
  // has no timeout.
  uint64_t one = 1;
  while (::write(s.stopfd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // The join comes before the closes, so run never polls a closed or reused descriptor. Call this
  // from another thread than the signal thread, as a thread cannot join itself.
  s.thread.join();
  ::close(s.sigfd);
  ::close(s.stopfd);
  s.sigfd = s.stopfd = -1;
}

}  // namespace halyard::util::signals
