#include "util/same_text.h"

#include <sodium.h>

namespace halyard::util {

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace halyard::util
