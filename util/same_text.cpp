#include "util/same_text.h"

#include <cstdint>
#include <cstring>

namespace halyard::util {

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Eight bytes a step, every step taken: a session cookie of several
  // hundred bytes is compared on each signed-in request, and the byte loop
  // of the crypto library took several times as long. The empty statement
  // with the accumulator as operand keeps the compiler from ending the loop
  // at a first difference.
  const size_t n = a.size();
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
    __asm__ volatile("" : "+r"(diff));
  }
  for (; i < n; ++i) {
    diff |= static_cast<uint64_t>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    __asm__ volatile("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace halyard::util
