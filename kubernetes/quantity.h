// Resource quantities as the cluster writes them ("2", "0.5", "512Mi",
// "4Gi", "100m", "1e3"): checked here so that a bad value fails the job
// before anything is created.
#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::kubernetes {

// The cause of a value that is no quantity.
extern const Error ErrFormatWrong;

// text when it is a quantity; ErrFormatWrong otherwise.
[[nodiscard]] Result<std::string> ParseQuantity(std::string_view text);

}  // namespace halyard::kubernetes
