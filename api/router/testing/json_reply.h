// A reply of the API test server read as JSON: the status, an error body's
// code and message, and the whole body. Kept out of api_server.h so that
// tests without JSON do not parse nlohmann's headers.
#pragma once

#include <string>

#include "api/router/testing/api_server.h"
#include "util/nlohmann_json.h"

namespace halyard::api::router::testing {

struct JsonReply {
  int status = 0;
  int code = 0;  // 0 without an error body
  std::string error;
  nlohmann::json json;  // null when the body is no JSON
};

inline JsonReply ParseJsonReply(const Reply& r) {
  JsonReply a;
  a.status = r.status;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_discarded()) a.json = j;
  if (j.is_object() && j.contains("code")) {
    a.code = j["code"].get<int>();
    a.error = j["error"].get<std::string>();
  }
  return a;
}

}  // namespace halyard::api::router::testing
