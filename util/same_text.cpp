#include "util/same_text.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace halyard::util {

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const size_t n = a.size();
#ifdef __SSE2__
  if (n >= 16) {
    const auto at = [](std::string_view s, size_t i) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    };
    const auto block = [&](size_t i) { return _mm_xor_si128(at(a, i), at(b, i)); };
    __m128i diff = _mm_setzero_si128();
    size_t i = 0;
    // Four blocks a turn: a whole cookie line is compared twice a request.
    for (; n - i >= 64; i += 64) {
      diff = _mm_or_si128(diff, _mm_or_si128(_mm_or_si128(block(i), block(i + 16)),
                                             _mm_or_si128(block(i + 32), block(i + 48))));
    }
    for (; n - i >= 16; i += 16) diff = _mm_or_si128(diff, block(i));
    // The last sixteen bytes again, overlapping the block before: no byte
    // loop for the rest.
    if (i != n) diff = _mm_or_si128(diff, block(n - 16));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xffff;
  }
#endif
  // Through a volatile, so that the compiler cannot stop at the first
  // difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < n; i++) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace halyard::util
