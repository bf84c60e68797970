/*
 * Lets a background operation write to a task while clients poll it. Progress goes to a capturing
 * logger outside the task's mutex; result, error, code and completion time are kept under it. Both
 * reports pass through finish, which lets the first one in and then closes the done channel.
 * AsClientTask copies this state and a tail of the messages into a ClientTask, which MarshalJSON
 * turns into the reply.
 */
#include "tasks/task.h"

#include "api/value_json.h"
#include "tasks/task_error.h"

namespace halyard::tasks {

halyard::Result<std::string> ClientTask::MarshalJSON() const {
  std::string out = "{\"id\":" + api::QuoteJSON(Id) + ",\"user_id\":" + std::to_string(UserId) + ",\"status\":[";
  for (std::size_t i = 0; i < StatusMessages.size(); ++i) {
    if (i > 0) out += ',';
    out += api::QuoteJSON(StatusMessages[i]);
  }
  out += "],\"result\":";
  if (Result) {
    HY_TRY_ASSIGN(std::string data, api::EncodeJSON(Result->Data));
    out += "{\"type\":" + api::QuoteJSON(Result->Type) + ",\"data\":" + data + "}";
  } else {
    out += "null";
  }
  out += ",\"finished\":";
  out += Finished ? "true" : "false";
  out += ",\"code\":" + std::to_string(ErrorCode) + ",\"error\":" + api::QuoteJSON(Error) +
         ",\"last_status\":" + std::to_string(LastStatus) + "}";
  return out;
}

Task::Task(std::string id, int64_t userId, Clock clock)
    : Id(std::move(id)),
      UserId(userId),
      clock_(std::move(clock)),
      logger_(zqlog::NewCapturingLogger({zqlog::LogLevel("INFO"), false})),
      done_(util::MakeChannel<bool>(0)) {}

void Task::Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) {
  if (logger_->Admits(level)) logger_->Logv(level, format, args);
}

void Task::LogvCtx(const Context& ctx, zqlog::Level level, std::string_view format, std::span<const Value> args) {
  if (logger_->Admits(level)) logger_->LogvCtx(ctx, level, format, args);
}

std::shared_ptr<job::jogger::ListeningLogger> Task::WithFields(const zqlog::Fields&) { return shared_from_this(); }

void Task::SetResult(TaskResult result) {
  std::lock_guard lock(mu_);
  result_ = std::move(result);
}

// Sets the flag, runs update and stamps the time under one lock, so a reader sees either a running
// task or a complete outcome. A later report returns before its update runs.
template <class F>
void Task::finish(F&& update) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    update();
    completedTime_ = clock_();
  }
  // Closed outside the mutex so that woken pollers can read the task at once.
  done_->Close();
}

void Task::ReportSucceeded() {
  finish([this] {
    error_.clear();
    errorCode_ = 0;
  });
}

void Task::ReportFailed(const Error& failure) {
  finish([this, &failure] {
    Error err = failure;
    if (const auto* te = dynamic_cast<const taskError*>(err.Detail())) {
      // Replaces any result set earlier. A task error over ApiError 10 thus gives its type and
      // data as the result and 10 as the code.
      result_ = TaskResult{te->Type(), Value(te->Data())};
      err = te->Unwrap();
    }
    const api::ApiError* api = api::AsApiError(err);
    errorCode_ = api ? api->Code : 1;
    error_ = err.Message();
  });
}

std::chrono::system_clock::time_point Task::CompletedTime() const {
  std::lock_guard lock(mu_);
  return completedTime_;
}

bool Task::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

halyard::Result<ClientTask> Task::AsClientTask(int64_t start) const {
  // Held to the end, so a reply that says finished also has the messages logged before the report.
  std::lock_guard lock(mu_);
  if (start < 0) return Unexpected(api::NewApiUserError(13));
  auto tail = logger_->MessagesFrom(static_cast<std::size_t>(start));
  // The total, not the length of the tail: with 3 messages, start 2 returns the third and
  // LastStatus 3, start 3 returns none and start 4 is refused.
  const auto count = static_cast<int64_t>(tail.Count);
  if (count < start) return Unexpected(api::NewApiUserError(13));
  ClientTask ct;
  ct.Id = Id;
  ct.UserId = UserId;
  ct.StatusMessages = std::move(tail.Messages);
  ct.Finished = finished_;
  ct.ErrorCode = errorCode_;
  ct.Error = error_;
  ct.LastStatus = count;
  if (finished_) ct.Result = result_;
  return ct;
}

}  // namespace halyard::tasks
