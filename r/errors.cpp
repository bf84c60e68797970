/*
 * Defines the error object that identifies R matching failures.
 */
#include "r/errors.h"

namespace halyard::r {

const Error ErrNoMatchingInstallation = errors::New("Unable to find a compatible version of R");

}  // namespace halyard::r
