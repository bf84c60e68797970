// The pages of the debug listener (Debug.Listen, Debug.UnixDomainSocket),
// which is never the public one: the stacks of every thread, as the dump on
// user signal 1 writes them, and the process's own figures.
#pragma once

#include "http/server.h"

namespace halyard::server {

// GET /debug/ lists the pages; /debug/threads is the thread dump and
// /debug/metrics the process figures in the text exposition format. Any
// other path is 404, any other method 405.
http::Handler NewDebugHandler();

}  // namespace halyard::server
