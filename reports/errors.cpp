/*
 * Defines the one sentinel error that the header declares extern.
 */
#include "reports/errors.h"

namespace halyard::reports {

const Error NoEmailRecipients = errors::New("The email cannot be sent because it has no valid recipients.");

}  // namespace halyard::reports
