/*
 * Defines the two refusals; the header's extern declarations give these constants external
 * linkage.
 */
#include "services/errors.h"

namespace halyard::services {

const Error ErrLockedContent = errors::New("Locked content");
const Error ErrUnauthorizedAccess = errors::New("Permission denied");

}  // namespace halyard::services
