/*
 * Builds the texts of the typed job errors and wraps each detail in an Error that also lists its
 * cause, so a search of the chain can find either.
 */
#include "job/runners/errors.h"

#include "util/fmt.h"

namespace halyard::job::runners {

const Error KubernetesExecutionError = errors::New("error during kubernetes job execution");

std::string ProcessResultError::Message() const {
  // Code 2 with the cause "killed" gives "process exited with code 2: killed".
  if (Unwrap()) return Sprintf("process exited with code %d: %s", ExitCode(), Unwrap()->Message());
  return Sprintf("error while running process: exited with code %d", ExitCode());
}

// Leaves the exit code out of the text. PrestartUserError inherits this message, so only its type
// tells the two apart.
std::string PrestartError::Message() const {
  if (Unwrap()) return Sprintf("process failed to start: %s", Unwrap()->Message());
  return "process failed to start";
}

namespace {

template <class T>
Error make(int code, std::optional<Error> err) {
  std::vector<Error> causes;
  // Copied into the causes first, because the next line moves err into the detail.
  if (err) causes.push_back(*err);
  return Error(std::make_shared<const T>(code, std::move(err)), std::move(causes));
}

}  // namespace

Error NewProcessResultError(int code, std::optional<Error> err) { return make<ProcessResultError>(code, std::move(err)); }
Error NewPrestartError(int code, std::optional<Error> err) { return make<PrestartError>(code, std::move(err)); }
Error NewPrestartUserError(int code, std::optional<Error> err) { return make<PrestartUserError>(code, std::move(err)); }

}  // namespace halyard::job::runners
