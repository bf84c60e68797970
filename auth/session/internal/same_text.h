// The constant-time comparison of the session checks' secrets (the cookie
// value against the proven one, the XSRF header against the token).
#pragma once

#include <openssl/crypto.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <string_view>

namespace halyard::auth::session::internal {

// Whether a and b hold the same bytes, in a time that depends on their
// lengths alone, like CRYPTO_memcmp, but sixteen bytes a step: both run on
// every signed-in request.
inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const size_t n = a.size();
#ifdef __SSE2__
  if (n >= 16) {
    const auto at = [](std::string_view s, size_t i) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    };
    __m128i diff = _mm_setzero_si128();
    size_t i = 0;
    for (; n - i >= 16; i += 16) diff = _mm_or_si128(diff, _mm_xor_si128(at(a, i), at(b, i)));
    // The last sixteen bytes again, overlapping the block before: no byte
    // loop for the rest.
    if (i != n) diff = _mm_or_si128(diff, _mm_xor_si128(at(a, n - 16), at(b, n - 16)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xffff;
  }
#endif
  return CRYPTO_memcmp(a.data(), b.data(), n) == 0;
}

}  // namespace halyard::auth::session::internal
