// Debugging aid: owners of resources (launched jobs, sandboxed processes,
// metric sources) make a checker when they acquire a resource and close it
// when they release it; a checker destroyed without Close reports where it
// was made.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/errors.h"

namespace halyard::util {

enum class LeakCheckMode { Off, Warn, Panic };

// Receives a leak report: the mode in force when the checker was made and
// the whole message. The report for Panic must end the process.
using LeakReporter = std::function<void(LeakCheckMode mode, const std::string& message)>;

class LeakChecker {
 public:
  virtual ~LeakChecker() = default;
  // Marks the resource as released; never fails.
  [[nodiscard]] virtual Status Close() = 0;
};

// Off: checkers made from now on check nothing. Warn: a leak is reported
// as "Warning: Leak detected; allocation stack follows.\n%s". Panic: as
// "Error: Leak detected; allocation stack follows.\n%s", and the process
// ends. Without a reporter, Warn goes to the process-wide warning sink and
// Panic to standard error followed by exit status 1. Set once at start-up.
void SetLeakCheckMode(LeakCheckMode mode, LeakReporter reporter = {});

// A checker holding the creating thread's stack (at most 1000 bytes), or one
// that does nothing when the mode is Off.
std::unique_ptr<LeakChecker> NewLeakChecker();

}  // namespace halyard::util
