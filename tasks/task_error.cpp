/*
 * Builds the task error, whose cause is kept both in its detail and in the error chain.
 */
#include "tasks/task_error.h"

#include <memory>

#include "util/fmt.h"

namespace halyard::tasks {

std::string taskError::Message() const { return Sprintf("%s: %s: %s", resultType_, resultData_, err_.Message()); }

Error NewError(Error err, std::string resultType, std::string resultData) {
  // Copied first, because err is moved into the detail below.
  Error cause = err;
  return Error(std::make_shared<const taskError>(std::move(err), std::move(resultType), std::move(resultData)),
               {std::move(cause)});
}

}  // namespace halyard::tasks
