// A task: the in-memory record of one long operation a user started through
// the API (deploy, render, git fetch) that runs on after the request was
// answered. The operation logs progress into it and reports success or
// failure once; clients poll it by identifier.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "job/jogger/listening_logger.h"
#include "util/channel.h"
#include "util/errors.h"
#include "util/value.h"
#include "zqlog/capturing_logger.h"

namespace halyard::tasks {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The typed result of a task: JSON {"type": ..., "data": ...}.
struct TaskResult {
  std::string Type;
  Value Data;
};

// A task as a client sees it.
struct ClientTask {
  std::string Id;
  int64_t UserId = 0;
  std::vector<std::string> StatusMessages;  // from the requested index on
  std::optional<TaskResult> Result;         // set once finished
  bool Finished = false;
  api::ApiErrorCode ErrorCode = 0;
  std::string Error;
  int64_t LastStatus = 0;  // the index to ask for next

  // {"id","user_id","status","result","finished","code","error","last_status"},
  // every key always present, "status" never null. Fails only when the
  // result's data cannot be encoded.
  [[nodiscard]] halyard::Result<std::string> MarshalJSON() const;
};

// What a background operation sees of its task.
class Tasker : public job::jogger::ListeningLogger {
 public:
  // Marks the task done with a failure (see Task::ReportFailed).
  virtual void ReportFailed(const Error& err) = 0;
  virtual void ReportSucceeded() = 0;
  virtual void SetResult(TaskResult result) = 0;
};

class Task final : public Tasker, public std::enable_shared_from_this<Task> {
 public:
  // Tasks are made by Manager::NewTask.
  Task(std::string id, int64_t userId, Clock clock);

  const std::string Id;
  const int64_t UserId;

  // Info, warn and error messages become progress messages; debug ones are
  // dropped. Logging never takes the task's mutex.
  bool Admits(zqlog::Level level) const override { return logger_->Admits(level); }
  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override;
  void LogvCtx(const Context& ctx, zqlog::Level level, std::string_view format,
               std::span<const Value> args) override;
  // The task itself; the fields are dropped.
  std::shared_ptr<job::jogger::ListeningLogger> WithFields(const zqlog::Fields& fields) override;

  void SetResult(TaskResult result) override;
  // Done with success: no error, code 0.
  void ReportSucceeded() override;
  // Done with failure. A task error becomes the result (its type and data)
  // and is replaced by its underlying failure; the code is that failure's
  // ApiError code, or 1 when it is no ApiError. A task reports once: later
  // reports change nothing.
  void ReportFailed(const Error& err) override;

  // The zero time point until the task is done.
  std::chrono::system_clock::time_point CompletedTime() const;
  bool Finished() const;
  // Closed (never sent on) when the task is done: every waiter wakes at once.
  const std::shared_ptr<util::Channel<bool>>& Done() const { return done_; }

  // The client's view from progress message start on. A start beyond the
  // messages so far (or below 0) fails with API error 13; start equal to
  // their number gives no messages.
  [[nodiscard]] halyard::Result<ClientTask> AsClientTask(int64_t start) const;

 private:
  template <class F>
  void finish(F&& update);

  const Clock clock_;
  const std::shared_ptr<zqlog::CapturingLogger> logger_;
  const std::shared_ptr<util::Channel<bool>> done_;

  mutable std::mutex mu_;  // guards the fields below
  bool finished_ = false;
  api::ApiErrorCode errorCode_ = 0;
  std::string error_;
  std::chrono::system_clock::time_point completedTime_{};
  TaskResult result_;
};

}  // namespace halyard::tasks
