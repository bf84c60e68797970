// The TensorFlow Serving installation of one execution environment: only
// the newest one given is kept, and it serves every request.
#pragma once

#include <memory>

#include "versioning/installations.h"

namespace halyard::tensorflow {

class HoldTensorFlow : public versioning::Installations {};

// An empty holder.
std::shared_ptr<HoldTensorFlow> NewHoldTensorFlow();
// The shared holder of a switched-off TensorFlow.
std::shared_ptr<HoldTensorFlow> DisabledHoldTensorFlow();

}  // namespace halyard::tensorflow
