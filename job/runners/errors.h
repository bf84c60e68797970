// How a job run by a runner ended, as typed errors: a job that ran and
// failed, one that never started, and one that never started because of the
// published content. Callers find them with errors::As anywhere in a chain.
#pragma once

#include <optional>
#include <string>

#include "util/errors.h"

namespace halyard::job::runners {

class ProcessError : public ErrorDetail {
 public:
  virtual int ExitCode() const = 0;
};

class ProcessResultError : public ProcessError {
 public:
  ProcessResultError(int code, std::optional<Error> err) : code_(code), err_(std::move(err)) {}
  // "process exited with code %d: %s", or without a cause "error while
  // running process: exited with code %d".
  std::string Message() const override;
  int ExitCode() const override { return code_; }
  const std::optional<Error>& Unwrap() const { return err_; }

 private:
  int code_;
  std::optional<Error> err_;
};

class PrestartError : public ProcessResultError {
 public:
  using ProcessResultError::ProcessResultError;
  // "process failed to start: %s", or "process failed to start".
  std::string Message() const override;
};

class PrestartUserError : public PrestartError {
 public:
  using PrestartError::PrestartError;
};

// Errors carrying the detail, wrapping err when present.
Error NewProcessResultError(int code, std::optional<Error> err);
Error NewPrestartError(int code, std::optional<Error> err);
Error NewPrestartUserError(int code, std::optional<Error> err);

// "error during kubernetes job execution"
extern const Error KubernetesExecutionError;

}  // namespace halyard::job::runners
