// The check every run-as account passes before the server uses it: not a
// uid-0 account, present on the host, and a member of the shared group.
#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::apps::runas {

// The four refusals, told apart with errors::As; each carries its text.
class RunAsError : public ErrorDetail {
 public:
  explicit RunAsError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};
class RunAsSystemError final : public RunAsError {
  using RunAsError::RunAsError;
};
class RunAsUserError final : public RunAsError {
  using RunAsError::RunAsError;
};
class RunAsGroupError final : public RunAsError {
  using RunAsError::RunAsError;
};
class RunAsInternalError final : public RunAsError {
  using RunAsError::RunAsError;
};

Error NewRunAsSystemError(std::string message);
Error NewRunAsUserError(std::string message);
Error NewRunAsGroupError(std::string message);
Error NewRunAsInternalError(std::string message);

// Tests appRunAs, or defaultRunAs when appRunAs is empty. Any account with
// uid 0, not only the one named root, is refused: another name for uid 0 is
// root all the same.
[[nodiscard]] Status IsRunAsPermitted(std::string_view defaultRunAs, std::string_view appRunAs,
                                      std::string_view sharedGroup);

}  // namespace halyard::apps::runas
