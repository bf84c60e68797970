/*
 * Defines the sentinel object that errors::Is compares Python matching failures against.
 */
#include "python/errors.h"

namespace halyard::python {

const Error ErrNoMatchingInstallation = errors::New("Unable to find a compatible version of Python");

}  // namespace halyard::python
