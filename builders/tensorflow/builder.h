// The build step of model content: nothing is installed, the chosen model
// server is only confirmed and named in the build's job log.
#pragma once

#include <memory>

#include "builders/builders.h"

namespace halyard::builders::tensorflow {

// The one shared builder. Build fails with "Unexpected; require compatible
// TensorFlow" when the compatible environment holds no model server.
std::shared_ptr<Builder> NewBuilder();

}  // namespace halyard::builders::tensorflow
