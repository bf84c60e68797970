// Test helper: SIGPIPE with its default action and unblocked on the calling
// thread (and the threads it starts) for one scope, as in a program that
// does not ignore it, so that a stray SIGPIPE kills the test. Only tests
// include this.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace halyard::util::testing {

class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old_);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, &oldMask_);
  }
  ~DefaultSigpipe() {
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    ::sigaction(SIGPIPE, &old_, nullptr);
  }
  DefaultSigpipe(const DefaultSigpipe&) = delete;
  DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

 private:
  struct sigaction old_{};
  sigset_t oldMask_{};
};

}  // namespace halyard::util::testing
