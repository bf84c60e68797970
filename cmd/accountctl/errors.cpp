/*
 * Holds the one definition behind the extern declaration in errors.h.
 */
#include "cmd/accountctl/errors.h"

namespace halyard::accountctl {

const Error ErrNotRegularFile = errors::New("not a regular file");

}  // namespace halyard::accountctl
