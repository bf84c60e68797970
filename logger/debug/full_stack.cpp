/*
 * Produces a text dump of the stacks of the process's threads. The caller lists the thread ids,
 * publishes a request with one slot per thread, and sends each other thread a real-time signal;
 * the handler finds its own slot, stores raw frame addresses there and posts a semaphore. Symbol
 * lookup and formatting happen afterwards in the caller, since they allocate and cannot run in a
 * signal handler. A mutex admits one dump at a time, because the handler reaches the request
 * through a single global pointer.
 */
#include "logger/debug/full_stack.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/fmt.h"

namespace halyard::logger::debug {

namespace {

// Deeper stacks lose their outermost frames.
constexpr int kMaxFrames = 64;
// One deadline for all answers together, not one per thread.
constexpr auto kAnswerTimeout = std::chrono::seconds(2);

// A thread's answer. count: -1 not yet, -2 being written, >= 0 frames.
struct Slot {
  pid_t tid = 0;
  void* frames[kMaxFrames];
  // Moving from -1 to -2 claims the slot for one writer. The final store releases the frames to
  // the reader's acquiring load.
  std::atomic<int> count{-1};
};

struct Request {
  explicit Request(size_t n) : slots(new Slot[n]), size(n) { sem_init(&answered, 0, 0); }
  ~Request() { sem_destroy(&answered); }
  std::unique_ptr<Slot[]> slots;
  size_t size;
  // Counts answers; sem_post may be called from a signal handler, which a condition variable's
  // notify may not.
  sem_t answered;
};

// Null except while answers are being collected, so a signal handled late finds nothing to do.
std::atomic<Request*> active{nullptr};
// Raised before active is read. Once active is cleared and this reads zero, no handler can still
// hold the request.
std::atomic<int> inflight{0};

// Real-time signals queue and are not used by the rest of the system; the
// default action of this one would end the process, so it is only sent
// after the handler is installed.
int dumpSignal() { return SIGRTMIN + 7; }

// Only async-signal-safe work here: backtrace was warmed up beforehand, so
// it does not load the unwinder (which would allocate).
void onDumpSignal(int, siginfo_t*, void*) {
  // The handler can interrupt code that is about to read errno.
  int savedErrno = errno;
  inflight.fetch_add(1);
  if (Request* req = active.load()) {
    auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    for (size_t i = 0; i < req->size; i++) {
      Slot& s = req->slots[i];
      if (s.tid != self) continue;
      int expected = -1;
      if (s.count.compare_exchange_strong(expected, -2)) {
        int n = ::backtrace(s.frames, kMaxFrames);
        s.count.store(n, std::memory_order_release);
        sem_post(&req->answered);
      }
      break;
    }
  }
  inflight.fetch_sub(1);
  errno = savedErrno;
}

void installOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[4];
    (void)::backtrace(warm, 4);
    struct sigaction sa {};
    sa.sa_sigaction = &onDumpSignal;
    // SA_RESTART lets restartable system calls in the interrupted threads resume instead of
    // failing with EINTR.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(dumpSignal(), &sa, nullptr);
  });
}

// A snapshot: threads may start or exit right after it. The result is empty if the directory
// cannot be opened.
std::vector<pid_t> threadIds() {
  std::vector<pid_t> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

// Gives an empty string when the file cannot be read, as happens once a thread has exited.
std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string threadState(pid_t tid) {
  std::ifstream in(Sprintf("/proc/self/task/%d/status", tid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("State:", 0) == 0) {
      // Position 6 is just past "State:", so "State:\tS (sleeping)" yields "S (sleeping)".
      size_t start = line.find_first_not_of(" \t", 6);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return "unknown";
}

// "module(mangled+0x1a) [0x...]" becomes "name+0x1a (module)".
std::string describeFrame(const char* raw) {
  std::string s = raw;
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  size_t close = s.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return s;
  std::string module = s.substr(0, open);
  // Without an offset inside the parentheses, the name runs up to the closing one and the offset
  // stays empty.
  if (plus == std::string::npos || plus > close) plus = close;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  std::string offset = s.substr(plus, close - plus);
  if (mangled.empty()) {
    // Not exported (static or in an anonymous namespace): the offset into
    // the module is what addr2line needs.
    return "?? (" + module + offset + ")";
  }
  std::string name = mangled;
  int status = 0;
  // Plain C names such as pthread_cond_wait do not demangle and are kept as they are. With C++
  // names, "a.so(_Z3foov+0x1a)" becomes "foo()+0x1a (a.so)".
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) name = demangled;
  std::free(demangled);
  return name + offset + " (" + module + ")";
}

void appendFrames(std::string& out, void* const* frames, int n, int skip) {
  if (n <= skip) {
    out += "  (no frames)\n";
    return;
  }
  char** symbols = ::backtrace_symbols(frames + skip, n - skip);
  for (int i = 0; i < n - skip; i++) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", frames[skip + i]);
    out += Sprintf("  #%-2d %s %s\n", i, addr, symbols ? describeFrame(symbols[i]) : std::string("??"));
  }
  std::free(symbols);
}

std::mutex& dumpMutex() {
  static std::mutex mu;
  return mu;
}

std::string captureAll() {
  std::lock_guard lock(dumpMutex());
  installOnce();
  auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::vector<pid_t> tids = threadIds();
  auto* req = new Request(tids.size());
  for (size_t i = 0; i < tids.size(); i++) req->slots[i].tid = tids[i];

  // Published only after every slot has its tid, and before the first signal goes out, because a
  // handler may run at once.
  active.store(req);
  int asked = 0;
  std::vector<bool> gone(tids.size(), false);
  for (size_t i = 0; i < tids.size(); i++) {
    Slot& s = req->slots[i];
    // The calling thread records its own stack directly; it gets no signal and is not counted in
    // asked.
    if (s.tid == self) {
      s.count.store(-2);
      int n = ::backtrace(s.frames, kMaxFrames);
      s.count.store(n, std::memory_order_release);
      continue;
    }
    // Only signals that were sent are waited for; a failed send marks the thread as gone.
    if (::syscall(SYS_tgkill, ::getpid(), s.tid, dumpSignal()) == 0) {
      asked++;
    } else {
      gone[i] = true;
    }
  }
  // sem_timedwait takes an absolute time on the real-time clock, hence system_clock. A deadline of
  // 1000.25 s splits into 1000 seconds and 250000000 nanoseconds.
  auto deadline = std::chrono::system_clock::now() + kAnswerTimeout;
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(deadline);
  timespec ts{static_cast<time_t>(secs.time_since_epoch().count()),
              static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - secs).count())};
  for (int got = 0; got < asked;) {
    if (sem_timedwait(&req->answered, &ts) == 0) {
      // An interrupted wait is retried against the same deadline; a timeout ends the collection
      // with the answers at hand.
      got++;
    } else if (errno != EINTR) {
      break;
    }
  }
  active.store(nullptr);
  // A handler that saw the request may still be writing into it.
  bool drained = false;
  // Polls for about a second at most. It must follow the clearing of active, or a new handler
  // could pick up the request after the count was seen at zero.
  for (int i = 0; i < 1000 && !(drained = inflight.load() == 0); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::string out;
  for (size_t i = 0; i < tids.size(); i++) {
    const Slot& s = req->slots[i];
    std::string name = readFirstLine(Sprintf("/proc/self/task/%d/comm", s.tid));
    out += Sprintf("thread %d %q [%s]:\n", s.tid, name, threadState(s.tid));
    int n = s.count.load(std::memory_order_acquire);
    if (gone[i]) {
      out += "  (exited)\n";
    } else if (n < 0) {
      out += "  (no answer)\n";
    } else {
      // The first frames are the dump machinery itself.
      appendFrames(out, s.frames, n, s.tid == self ? 2 : 1);
    }
    out += '\n';
  }
  // Left allocated when a handler never finished: it may still touch it.
  if (drained) delete req;
  return out;
}

}  // namespace

namespace internal {

// The source must return how many bytes it wrote, at most the buffer's size. A full buffer is
// taken as cut off, so a text of exactly 1024 bytes needs a second call with 2048.
std::string fullStackWith(const std::function<std::size_t(std::span<char>)>& source) {
  std::vector<char> buf(1024);
  for (;;) {
    std::size_t n = source(std::span<char>(buf));
    if (n < buf.size()) return std::string(buf.data(), n);
    buf.assign(buf.size() * 2, '\0');
  }
}

}  // namespace internal

std::string FullStack() {
  // One snapshot serves every retry, so the dump is consistent.
  std::string text = captureAll();
  return internal::fullStackWith([&text](std::span<char> buf) {
    std::size_t n = std::min(text.size(), buf.size());
    std::memcpy(buf.data(), text.data(), n);
    return n;
  });
}

// Reports at least one, since the caller itself is running even if the thread list cannot be read.
int LiveThreads() { return std::max<int>(1, static_cast<int>(threadIds().size())); }

}  // namespace halyard::logger::debug
