/*
 * Failures in dieErrno, writeFile and setStdin end in die, which writes its message straight to
 * descriptor 2 and leaves through _exit, so no exit handler runs. readAll instead returns false
 * and leaves the decision to its caller, while closeFrom and wipe report nothing.
 */
#include "libexec/cellwarden/common.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace cellwarden {

[[noreturn]] void die(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void die(int code, const char* format, ...) {
  std::string line = "cellwarden: ";
  va_list ap;
  va_start(ap, format);
  // A longer message is cut at 2047 bytes; the newline is added afterwards and survives the cut.
  char buf[2048];
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  line += buf;
  line += "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(code);
}
[[noreturn]] void dieErrno(const char* what) { die(kExitOwn, "%s: %s", what, std::strerror(errno)); }
// Refuses a sign, so "-1" never reaches strtoul, which would accept it.
bool allDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

bool readAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

void writeFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) die(kExitOwn, "cannot open %s: %s", path, std::strerror(errno));
  // A single write, with no loop for a remainder: the kernel takes a uid_map or gid_map only once
  // and whole.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    die(kExitOwn, "cannot write %s: %s", path, std::strerror(errno));
  ::close(fd);
}
std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void closeFrom(unsigned first, int keep) {
  const unsigned k = keep < 0 ? 0 : static_cast<unsigned>(keep);
  if (keep < 0 || k < first) {
    ::syscall(SYS_close_range, first, ~0u, 0u);
    return;
  }
  // With first 4 and keep 7, this closes 4 to 6 and the next call 8 and up; when keep equals
  // first, nothing lies below it to close.
  if (k > first) ::syscall(SYS_close_range, first, k - 1, 0u);
  ::syscall(SYS_close_range, k + 1, ~0u, 0u);
}

void wipe(std::string& s) {
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// Standard input holding exactly text: an anonymous file, so that no writer
// process is needed and any size fits.
void setStdin(const std::string& text) {
  int fd = static_cast<int>(::syscall(SYS_memfd_create, "stdin", MFD_CLOEXEC));
  if (fd < 0) dieErrno("cannot create the standard input");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      dieErrno("cannot write the standard input");
    }
    done += static_cast<size_t>(n);
  }
  // The duplicate shares this offset, so without the rewind the program would start reading at the
  // end.
  if (::lseek(fd, 0, SEEK_SET) != 0) dieErrno("cannot rewind the standard input");
  if (::dup2(fd, 0) < 0) dieErrno("cannot set the standard input");
  ::close(fd);
}

}  // namespace cellwarden
