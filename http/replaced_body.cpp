/*
 * Gives the shared context key its single definition, for all includers.
 */
#include "http/replaced_body.h"

namespace halyard::http {

const ContextKey<std::shared_ptr<const std::string>> kReplacedBody;

}  // namespace halyard::http
