// A failure of a long task that also tells the client what went wrong in its
// own terms: a short code such as "git-fetch-failed-error" and a sentence.
#pragma once

#include <string>

#include "util/errors.h"

namespace halyard::tasks {

class taskError final : public ErrorDetail {
 public:
  taskError(Error err, std::string resultType, std::string resultData)
      : err_(std::move(err)), resultType_(std::move(resultType)), resultData_(std::move(resultData)) {}

  // "<type>: <data>: <underlying message>".
  std::string Message() const override;
  const Error& Unwrap() const { return err_; }
  const std::string& Type() const { return resultType_; }
  const std::string& Data() const { return resultData_; }

 private:
  Error err_;
  std::string resultType_;
  std::string resultData_;
};

// The task error for err; err stays in the chain (errors::Is finds it). A
// task reporting it shows the type and data as its result and err's code
// and message as its failure.
Error NewError(Error err, std::string resultType, std::string resultData);

}  // namespace halyard::tasks
