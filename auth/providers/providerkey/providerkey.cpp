/*
 * Formats eight random bytes as a fixed-width provider key.
 */
#include "auth/providers/providerkey/providerkey.h"

#include "util/fmt.h"
#include "util/random.h"

namespace halyard::auth::providers::providerkey {

std::string providerKeyOf(uint64_t n) { return Sprintf("p%016x", n); }

Result<std::string> GenerateRandomProviderKey() {
  HY_TRY_ASSIGN(std::string bytes, util::CryptoRandomBytes(8));
  uint64_t n = 0;
  // Bytes 01 and 02 give 0x0102; unsigned char keeps bytes from 0x80 up from being sign-extended.
  for (unsigned char c : bytes) n = (n << 8) | c;
  return providerKeyOf(n);
}

}  // namespace halyard::auth::providers::providerkey
