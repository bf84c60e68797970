/*
 * Writes the list envelope by hand, which fixes its member order and whitespace.
 */
#include "api/result_collection.h"

#include "api/value_json.h"

namespace halyard::api {

Result<std::string> ResultCollection::MarshalJSON() const {
  // Encoded first, as the one step here that can return an error.
  HY_TRY_ASSIGN(std::string list, EncodeJSON(Collection));
  std::string out = "{\n\t\t" + QuoteJSON(Name) + ":" + list;
  out += ",\n\t\t\"count\":" + std::to_string(Count);
  out += ",\n\t\t\"total\":" + std::to_string(Total);
  out += ",\n\t\t\"continuation\":" + QuoteJSON(Continuation);
  out += "}";
  return out;
}

}  // namespace halyard::api
