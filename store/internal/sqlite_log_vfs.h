// A file layer over the library's default one that writes each
// transaction's write-ahead log frames with one system call: the library
// writes a frame's header and its page separately, two calls a page.
#pragma once

namespace halyard::store::internal {

// The layer's name for sqlite3_open_v2, registered (not as the default) on
// the first call. Only the log files of connections opened through it are
// written differently; everything else passes straight through.
//
// A transaction's frames are gathered in memory as they come and written
// together when the frame that commits it (its header carries the size of
// the database after the commit) has its page: the write that ends the
// library's own commit, before it publishes the new frames to readers, and
// whose failure fails the commit as before. Every other operation on the log
// writes what is gathered first, so that what the log file holds and the
// order of its writes are what the library asked for; only the count of
// calls changes. Frames still gathered when the connection gives the write
// lock back belong to a transaction that did not commit: they are dropped.
const char* BatchedLogVfsName();

}  // namespace halyard::store::internal
