#include "api/value_json.h"

#include "util/json.h"

namespace halyard::api {

Result<std::string> EncodeJSON(const Value& v) {
  std::string out;
  HY_TRY(util::AppendValueJSON(out, v, util::JSONOptions{.escapeHTML = true, .rejectNonFinite = true,
                                                         .checkObjectJSON = true}));
  return out;
}

std::string QuoteJSON(std::string_view s) { return util::JSONQuote(s); }

}  // namespace halyard::api
