// The router's per-request object: the request's context (with the values
// of the API context), the matched route and the response writer. Raw
// endpoints write through it; it lives for one request.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/response_writer.h"
#include "util/errors.h"
#include "util/context.h"

namespace halyard::api::router {

struct RouterContext {
  Context Ctx;
  std::string_view Pattern;  // the matched route's template
  std::vector<std::pair<std::string, std::string>> Params;
  http::ResponseWriter* Writer = nullptr;
  // Answers err as the API's error reply (logged when it is not a user
  // error); what was already sent stays.
  std::function<void(const Error& err)> ReplyError;

  void SetResponseHeader(std::string_view name, std::string_view value) { Writer->SetHeader(name, value); }
};

}  // namespace halyard::api::router
