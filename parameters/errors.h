// The sentinel errors of document parameters and the typed failure of
// reading a bundle's stored controls.
#pragma once

#include <string>

#include "util/errors.h"

namespace halyard::parameters {

// Read of content without an active bundle.
extern const Error ErrAppDirInvalid;
// Extract of content whose mode has no extractor; the manager treats it as
// success, compared by identity.
extern const Error ErrNotSupportedAppMode;

// A stored controls file that exists but cannot be read or decoded. Matched
// by kind (IsControlsRead), whatever it carries; the carried failure is
// only in the text, never a cause, so identity tests do not see through it.
class ErrControlsRead final : public ErrorDetail {
 public:
  explicit ErrControlsRead(Error internalErr) : internalErr_(std::move(internalErr)) {}
  std::string Message() const override;
  const Error& Internal() const { return internalErr_; }

 private:
  Error internalErr_;
};

Error NewControlsReadError(Error internalErr);
// Whether err or its cause chain is an ErrControlsRead.
bool IsControlsRead(const Error& err);

}  // namespace halyard::parameters
