#include "util/resident.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halyard::util {

size_t ReleaseStartupPages() {
  size_t released = 0;
  if (FILE* smaps = std::fopen("/proc/self/smaps", "re")) {
    char line[4352];
    unsigned long from = 0;
    unsigned long to = 0;
    bool candidate = false;
    long anonymous = -1;
    while (std::fgets(line, sizeof line, smaps)) {
      unsigned long a = 0;
      unsigned long b = 0;
      char perms[8] = {};
      int path = 0;
      // A mapping's first line: "from-to perms offset dev inode path".
      if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &a, &b, perms, &path) >= 3 && path > 0) {
        from = a;
        to = b;
        // A file's private pages with no right to be written. One written
        // before it turned read-only (relocated data) counts as anonymous and
        // would go back to the file's bytes: such a mapping stays.
        candidate = perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p' && line[path] == '/';
        anonymous = -1;
        continue;
      }
      if (std::strncmp(line, "Anonymous:", 10) == 0) {
        anonymous = std::strtol(line + 10, nullptr, 10);
      } else if (std::strncmp(line, "VmFlags:", 8) == 0) {
        // The last line of a mapping's entry.
        if (candidate && anonymous == 0 && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0) {
          released += to - from;
        }
        candidate = false;
      }
    }
    std::fclose(smaps);
  }
  ::malloc_trim(0);
  return released;
}

}  // namespace halyard::util
