// The report action's mapping of a failed render, for its tests.
#pragma once

#include <optional>

#include "logparser/logparser.h"
#include "util/errors.h"

namespace halyard::reports {

// Exit statuses 13 to 16 as the rebuild and version errors the rebuilding
// runner recognises; otherwise the logged error, else "rendering exited
// abnormally: %w".
Error transformError(const Error& executionErr, const std::optional<logparser::LoggedError>& loggedErr);

}  // namespace halyard::reports
