// Slow file-system work that resolution leaves for after it: the data-
// directory steps add named tasks while Resolve runs, and the server's entry
// point runs them once, at once or in the background.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::config {

// The result of Resolve: the queued tasks, run once.
class ResolveTaskRunner {
 public:
  virtual ~ResolveTaskRunner() = default;
  // Runs every task in order, stopping early when ctx is cancelled. A failed
  // task is logged and the rest still run; returns the first failure.
  [[nodiscard]] virtual Status Run(const Context& ctx) = 0;
};

using ResolveTaskFunc = std::function<Status(const Context&)>;

class resolveTaskRunner final : public ResolveTaskRunner {
 public:
  explicit resolveTaskRunner(std::shared_ptr<zqlog::Logger> logger) : logger_(std::move(logger)) {}

  // Appends a task; only the resolving thread calls this.
  void Add(std::string name, ResolveTaskFunc f);
  [[nodiscard]] Status Run(const Context& ctx) override;

 private:
  struct resolveTask {
    std::string name;
    ResolveTaskFunc f;
  };
  std::shared_ptr<zqlog::Logger> logger_;
  std::vector<resolveTask> tasks_;
};

}  // namespace halyard::config
