// The list envelope of the legacy API: the list under its own member name,
// then "count", "total" and "continuation".
#pragma once

#include <cstdint>
#include <string>

#include "util/errors.h"
#include "util/value.h"

namespace halyard::api {

struct ResultCollection {
  std::string Name;        // member name of the list, such as "applications"
  Value Collection;        // the list
  int64_t Count = 0;       // items in this reply
  int64_t Total = 0;       // items in all
  std::string Continuation;  // asks for the next part of the list

  // The envelope, one member per line indented by two tabs as legacy clients
  // were served it; the JSON writer compacts it. Fails when the list cannot
  // be encoded.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
};

}  // namespace halyard::api
