// The answers most content endpoints give: an error, a JSON text already
// written, or no content.
#pragma once

#include <string>

#include "api/api_result.h"
#include "util/errors.h"

namespace halyard::api::apps::v1 {

inline ApiResult errorResult(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

// json comes from the project's own writers, compact and escaped.
inline ApiResult jsonResult(std::string json) {
  ApiResult r;
  r.JsonText = std::move(json);
  return r;
}

// 204 with no body.
inline ApiResult noContentResult() {
  ApiResult r;
  r.Response = 204;
  r.AddHeader("Content-Type", "text/plain; charset=utf-8");
  return r;
}

}  // namespace halyard::api::apps::v1
