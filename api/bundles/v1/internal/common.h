// Helpers the package's endpoints share.
#pragma once

#include <string>

#include "api/api_result.h"

namespace halyard::api::bundles::v1::internal {

ApiResult JSONResult(std::string json);
ApiResult ErrorResult(const Error& err);

}  // namespace halyard::api::bundles::v1::internal
