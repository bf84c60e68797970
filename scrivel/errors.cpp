/*
 * Defines the sentinel whose address hold.cpp gives to its holder.
 */
#include "scrivel/errors.h"

namespace halyard::scrivel {

const Error ErrNoMatchingInstallation = errors::New("Unable to find a compatible version of Scrivel");

}  // namespace halyard::scrivel
