/*
 * Keeps tasks by identifier in one map under a shared mutex. NewTask draws identifiers until one
 * is free and enters the task, Get hands out shared ownership, so a task in use outlives its
 * removal, and Janitor blocks on its ticker and runs Sweep for each tick.
 */
#include "tasks/manager.h"

#include <mutex>
#include <string_view>

#include "util/random.h"

namespace halyard::tasks {

namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLettersDigits = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kIdLength = 16;

// A letter, then letters and digits.
Result<std::string> randomId() { return util::CryptoRandomString(kIdLength, kLettersDigits, kLetters); }

}  // namespace

Manager::Manager(Clock clock, IdSource ids) : clock_(std::move(clock)), ids_(ids ? std::move(ids) : IdSource(randomId)) {}

std::shared_ptr<Task> Manager::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Task>> Manager::NewTask(int64_t userId) {
  for (;;) {
    HY_TRY_ASSIGN(std::string id, ids_());
    // Locked after the draw, so lookups don't wait for the random source. The check and the insert
    // share one lock, so two callers can't claim the same identifier.
    std::unique_lock lock(mu_);
    if (tasks_.contains(id)) continue;
    auto task = std::make_shared<Task>(id, userId, clock_);
    tasks_.emplace(std::move(id), task);
    return task;
  }
}

void Manager::Janitor(const std::shared_ptr<util::Channel<std::chrono::system_clock::time_point>>& ticker,
                      Duration age) {
  while (ticker->Receive()) Sweep(age);
}

void Manager::Sweep(Duration age) {
  std::unique_lock lock(mu_);
  const auto cutoff = clock_() - age.chrono();
  std::erase_if(tasks_, [&](const auto& entry) {
    // The zero time point marks a running task; without that test it would look older than the
    // cutoff and be dropped.
    const auto completed = entry.second->CompletedTime();
    return completed != std::chrono::system_clock::time_point{} && completed < cutoff;
  });
}

std::shared_ptr<Manager> NewManager() { return NewManager([] { return std::chrono::system_clock::now(); }); }

std::shared_ptr<Manager> NewManager(Clock clock, IdSource ids) {
  return std::make_shared<Manager>(std::move(clock), std::move(ids));
}

}  // namespace halyard::tasks
