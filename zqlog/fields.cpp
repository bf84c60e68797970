/*
 * Merges two field maps into a new one, leaving both inputs unchanged.
 */
#include "zqlog/fields.h"

namespace halyard::zqlog {

Fields Concat(const Fields& a, const Fields& b) {
  Fields out = a;
  // Plain insert would keep a's value for a shared key.
  for (const auto& [k, v] : b) out.insert_or_assign(k, v);
  return out;
}

}  // namespace halyard::zqlog
