// What the process keeps resident once start-up is over. Start-up runs code
// spread over the whole program and its libraries (static initialisers, the
// set-up of every service), and the kernel maps the pages around each fault
// too, so most of their text and constant data stays mapped though an idle
// server never reads it again.
#pragma once

#include <cstddef>

namespace halyard::util {

// Unmaps from the process the pages of its read-only private file mappings
// that were never written (code and constant data of the program and its
// libraries): they stay in the page cache, so what runs again faults back in
// without a read. Then gives the allocator's free memory back. The bytes of
// the mappings let go.
size_t ReleaseStartupPages();

}  // namespace halyard::util
