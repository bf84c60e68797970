// Sentinel errors of accountctl's commands.
#pragma once

#include "util/errors.h"

namespace halyard::accountctl {

// "not a regular file": an output file's name is a link, a special file or
// a second name of another file (CreatePrivateFile).
extern const Error ErrNotRegularFile;

}  // namespace halyard::accountctl
