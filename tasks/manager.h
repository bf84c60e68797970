// The tasks of this server process by identifier, and the janitor that drops
// finished ones after a while. One manager per server, shared by every API
// endpoint that starts or reads tasks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "tasks/task.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::tasks {

// Out-of-the-box sweep period, its jitter, and the age of finished tasks
// that a sweep removes.
inline constexpr std::chrono::hours kDefaultTaskSweepFrequency{1};
inline constexpr std::chrono::minutes kTaskSweepJitter{5};
inline constexpr std::chrono::hours kDefaultTaskSweepAge{24};

// Where task identifiers come from; the cryptographic source unless a test
// supplies its own.
using IdSource = std::function<Result<std::string>()>;

class Manager {
 public:
  Manager(Clock clock, IdSource ids);

  // The task with identifier id, or nullptr.
  std::shared_ptr<Task> Get(const std::string& id) const;

  // A new running task for the user, entered in the map. Its identifier is 16
  // letters and digits (a letter first) from the cryptographic source, since
  // it is handed to clients; an identifier already in use is never reused.
  // Fails only when the random source does.
  [[nodiscard]] Result<std::shared_ptr<Task>> NewTask(int64_t userId);

  // Sweeps once per time received on ticker; returns when ticker is closed.
  void Janitor(const std::shared_ptr<util::Channel<std::chrono::system_clock::time_point>>& ticker,
               Duration age);
  // Removes every task that finished strictly before now minus age; running
  // tasks stay whatever their age.
  void Sweep(Duration age);

 private:
  const Clock clock_;
  const IdSource ids_;
  mutable std::shared_mutex mu_;  // guards tasks_; taken before any task's mutex
  std::map<std::string, std::shared_ptr<Task>> tasks_;
};

// A manager on the system clock.
std::shared_ptr<Manager> NewManager();
// The same with another clock and, when ids is set, another identifier
// source: for tests of the sweep and of identifier collisions.
std::shared_ptr<Manager> NewManager(Clock clock, IdSource ids = {});

}  // namespace halyard::tasks
