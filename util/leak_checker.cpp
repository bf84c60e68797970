/*
 * Turns a forgotten Close into a report carrying the stack of the place that made the checker.
 * SetLeakCheckMode swaps one process-wide handler under a mutex; NewLeakChecker copies it under
 * the same mutex and, unless the mode is Off, gives the copy and the current stack to the checker.
 * The checker's destructor formats and delivers the report from that copy, so a later mode change
 * does not reach checkers that already exist.
 */
#include "util/leak_checker.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/fmt.h"
#include "util/io_adaptors.h"

namespace halyard::util {
namespace {

constexpr size_t kMaxStack = 1000;

struct handler {
  LeakCheckMode mode = LeakCheckMode::Off;
  LeakReporter reporter;
};

// Allocated and never deleted, like the handler below, so code running during static destruction
// can still make checkers.
std::mutex& handlerMutex() {
  static auto* m = new std::mutex();
  return *m;
}

handler& currentHandler() {
  static auto* h = new handler();
  return *h;
}

void DefaultReport(LeakCheckMode mode, const std::string& message) {
  if (mode != LeakCheckMode::Panic) {
    Warn(message);
    return;
  }
  std::string line = message + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::exit(1);
}

std::string CurrentStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  // Frame 0 is this function, frame 1 NewLeakChecker: start at the caller.
  for (int i = 2; i < n && out.size() < kMaxStack; ++i) {
    out += symbols ? symbols[i] : Sprintf("%p", reinterpret_cast<uintptr_t>(frames[i]));
    out += '\n';
  }
  // One free releases the array and its strings, which backtrace_symbols allocates as one block.
  std::free(symbols);
  // The loop tests the size before appending, so the last line may overshoot: 990 bytes plus a
  // 60-byte line and its line feed make 1051, cut to 1000.
  if (out.size() > kMaxStack) out.resize(kMaxStack);
  return out;
}

class nopLeakChecker final : public LeakChecker {
 public:
  Status Close() override { return Ok(); }
};

class leakChecker final : public LeakChecker {
 public:
  leakChecker(std::string stack, handler h) : stack_(std::move(stack)), handler_(std::move(h)) {}
  ~leakChecker() override {
    if (closed_) return;
    std::string format = handler_.mode == LeakCheckMode::Panic
                             ? "Error: Leak detected; allocation stack follows.\n%s"
                             : "Warning: Leak detected; allocation stack follows.\n%s";
    std::string message = Sprintf(format, stack_);
    if (handler_.reporter) {
      handler_.reporter(handler_.mode, message);
    } else {
      DefaultReport(handler_.mode, message);
    }
  }
  Status Close() override {
    closed_ = true;
    return Ok();
  }

 private:
  std::string stack_;
  handler handler_;
  bool closed_ = false;
};

}  // namespace

void SetLeakCheckMode(LeakCheckMode mode, LeakReporter reporter) {
  std::lock_guard lock(handlerMutex());
  currentHandler() = handler{mode, std::move(reporter)};
}

std::unique_ptr<LeakChecker> NewLeakChecker() {
  handler h;
  {
    std::lock_guard lock(handlerMutex());
    h = currentHandler();
  }
  if (h.mode == LeakCheckMode::Off) return std::make_unique<nopLeakChecker>();
  return std::make_unique<leakChecker>(CurrentStack(), std::move(h));
}

}  // namespace halyard::util
