// What an endpoint's Handle returns and the router writes: an error, or a
// status with headers and a JSON, text or file body.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/io.h"
#include "util/value.h"

namespace halyard::api {

struct ApiResult {
  // When set the reply is this error; every other field but HoldUntil and
  // an X-Deprecated-Endpoint header is ignored.
  std::optional<Error> Err;
  // Added to the reply; an empty value removes the header.
  std::optional<std::map<std::string, std::string>> Headers;
  // 0 means 200.
  int Response = 0;
  // The body as JSON when present (a null Value is written "null").
  std::optional<Value> Json;
  // The body as JSON text already written by the project's own encoders
  // (compact, "<", ">" and "&" escaped), sent as it stands when there is no
  // Json: a large list is not parsed a second time to be checked.
  std::string JsonText;
  // The body as text when not empty and there is no Json.
  std::string Raw;
  // The path of a file that is the body, when neither of the above.
  std::string File;
  // The reply leaves no earlier than this; a timer holds it, not a thread.
  std::optional<std::chrono::steady_clock::time_point> HoldUntil;
  // A body pulled from the blocking pool after the handler returns, when
  // none of the above: BodyLength bytes, or chunked when -1. For files
  // opened with care, which a path would open again.
  std::shared_ptr<io::Reader> Body;
  int64_t BodyLength = -1;

  // Creates Headers when absent and sets name to value.
  void AddHeader(std::string name, std::string value);
};

// A reply that is err; status 0 leaves the status to the error (400 for a
// user's API error without one, 500 otherwise).
ApiResult ErrorResult(Error err, int status = 0);
// A 200 reply whose body is json as it stands.
ApiResult JSONTextResult(std::string json);

// A download of fullFilePath named clientFileName (or the path's last
// element when empty), quoted with backslash escapes.
ApiResult FileResult(std::string_view fullFilePath, std::string_view clientFileName);

}  // namespace halyard::api
