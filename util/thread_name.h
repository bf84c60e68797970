// Names the calling thread, so that the process's threads can be told
// apart (top -H, /proc/PID/task/*/comm, a debugger). A thread started from
// a named one carries its starter's name until it names itself.
#pragma once

#include <pthread.h>

namespace halyard::util {

// name: at most 15 characters, "halyard-" first where it fits.
inline void NameThisThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace halyard::util
