// Sentinel errors of the logging framework.
#pragma once

#include "util/errors.h"

namespace halyard::zqlog {

// A file or directory that does not exist (wrapped by FileSystem errors).
extern const Error ErrNotExist;

}  // namespace halyard::zqlog
