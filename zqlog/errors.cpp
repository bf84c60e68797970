/*
 * Defines the sentinel error that stands for a missing file or directory.
 */
#include "zqlog/errors.h"

namespace halyard::zqlog {

const Error ErrNotExist = errors::New("file does not exist");

}  // namespace halyard::zqlog
