// The service token that authenticated a request, as the request
// environment carries it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halyard::auth::servicetoken {

struct Info {
  int64_t ID = 0;
  std::string Name;
  std::vector<std::string> Scopes;
  friend bool operator==(const Info&, const Info&) = default;
};

}  // namespace halyard::auth::servicetoken
