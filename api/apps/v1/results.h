// The two answers most content endpoints give: an error, or a JSON text
// already written.
#pragma once

#include <string>

#include "api/api_result.h"
#include "api/value_json.h"
#include "util/errors.h"

namespace halyard::api::apps::v1 {

inline ApiResult errorResult(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

inline ApiResult jsonResult(std::string json) {
  ApiResult r;
  r.Json = RawJSONValue(std::move(json));
  return r;
}

}  // namespace halyard::api::apps::v1
