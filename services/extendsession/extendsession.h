// The extend-session service: an empty request pages send while their user
// is active. The session cookie filter earlier in the chain records the
// activity; this service only answers.
#pragma once

#include <string>

#include "services/service.h"

namespace halyard::services::extendsession {

// Accepts any path holding "/__extendsession__" from anyone and answers 200
// with no body and the content frame options (Server.FrameOptionsContent).
ServiceFactory NewServiceFactory(std::string frameOptions);

}  // namespace halyard::services::extendsession
