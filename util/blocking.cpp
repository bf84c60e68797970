/*
 * Keeps one flag per thread that tells whether blocking is forbidden; each scope saves the old
 * value and puts it back, so nested scopes must end in reverse order.
 */
#include "util/blocking.h"

namespace halyard::util {

const Error ErrWouldBlock = errors::New("operation would block");

namespace {
thread_local bool nonBlocking = false;
}  // namespace

bool InNonBlockingScope() { return nonBlocking; }

NonBlockingScope::NonBlockingScope() : previous_(nonBlocking) { nonBlocking = true; }
NonBlockingScope::~NonBlockingScope() { nonBlocking = previous_; }

BlockingScope::BlockingScope() : previous_(nonBlocking) { nonBlocking = false; }
BlockingScope::~BlockingScope() { nonBlocking = previous_; }

}  // namespace halyard::util
