// For the runners' tests only: a job log that records what its listeners
// receive, and waits for the completion event a runner logs from a task of
// its own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "job/jogger/jogger.h"
#include "util/fmt.h"
#include "zqlog/fields.h"

namespace halyard::job::runners::testing {

using namespace std::chrono_literals;

// Every entry a job log's listener receives, with its fields.
struct logEntry {
  std::string level;
  std::string message;
  zqlog::Fields fields;
};

class recordingSink final : public jogger::ListeningLogger {
 public:
  struct shared {
    std::mutex m;
    std::vector<logEntry> entries;
  };
  explicit recordingSink(std::shared_ptr<shared> s, zqlog::Fields f = {}) : s_(std::move(s)), f_(std::move(f)) {}
  std::shared_ptr<ListeningLogger> WithFields(const zqlog::Fields& fields) override {
    return std::make_shared<recordingSink>(s_, zqlog::Concat(f_, fields));
  }
  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    std::lock_guard lock(s_->m);
    s_->entries.push_back({std::string(zqlog::LevelWord(level)), VSprintf(format, args), f_});
  }
  void LogvCtx(const Context&, zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    Logv(level, format, args);
  }

 private:
  std::shared_ptr<shared> s_;
  zqlog::Fields f_;
};

struct jobLog {
  std::shared_ptr<recordingSink::shared> system = std::make_shared<recordingSink::shared>();
  std::shared_ptr<recordingSink::shared> output = std::make_shared<recordingSink::shared>();
  std::shared_ptr<jogger::Logger> log = jogger::NewLogger();
  jobLog() {
    log->AddListener({jogger::NewListener(std::make_shared<recordingSink>(system), {"system"}),
                      jogger::NewListener(std::make_shared<recordingSink>(output), {"stdout", "stderr"})});
  }
  std::vector<logEntry> entries(const std::shared_ptr<recordingSink::shared>& s) {
    std::lock_guard lock(s->m);
    return s->entries;
  }
  // The completion event arrives from a task of its own.
  std::optional<logEntry> completion(std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto e = event("job.completed")) return e;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // That task must not outlive the test binary, which would tear down what
  // it still uses: a started job's test ends once the task has logged.
  ~jobLog() {
    if (event("job.started")) (void)completion();
  }

 private:
  std::optional<logEntry> event(std::string_view name) {
    for (const logEntry& e : entries(system)) {
      auto it = e.fields.find("event");
      if (it != e.fields.end() && Sprint(it->second) == name) return e;
    }
    return std::nullopt;
  }
};

inline std::string field(const logEntry& e, const std::string& name) {
  auto it = e.fields.find(name);
  return it == e.fields.end() ? "<absent>" : Sprint(it->second);
}

}  // namespace halyard::job::runners::testing
