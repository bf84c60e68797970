// Steps that must not block: an I/O thread runs a request for as long as
// nothing it does can block, inside a NonBlockingScope. Code that could block
// (a store call, a cache miss that would read the store, bcrypt, a child
// process, an outbound call) checks InNonBlockingScope() first and returns
// ErrWouldBlock instead; the caller then moves the request to the blocking
// pool, once, and runs the step again there.
#pragma once

#include "util/errors.h"

namespace halyard::util {

// "operation would block": the step must run again off the I/O thread.
extern const Error ErrWouldBlock;

// True while a NonBlockingScope is open on this thread.
bool InNonBlockingScope();

// Marks this thread as running a non-blocking step until destroyed. Scopes
// nest; a BlockingScope inside one lifts it (for code that is allowed to
// block once it has been moved, e.g. a test helper).
class NonBlockingScope {
 public:
  NonBlockingScope();
  ~NonBlockingScope();
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;

 private:
  bool previous_;
};

class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  bool previous_;
};

}  // namespace halyard::util
