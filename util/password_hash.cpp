/*
 * Checks and creates bcrypt password hashes through the system's crypt library. Both functions
 * share one core: crypt_rn hashes a NUL-terminated copy of the password under a setting string,
 * and its output is compared or copied before the work area is wiped. Comparing takes the setting
 * from the stored hash; generating builds one from a cost and a fresh random salt. A wrong
 * password gives false, whereas a malformed hash is an error.
 */
#include "util/password_hash.h"

#include <crypt.h>
#include <errno.h>
#include <string.h>

#include <memory>
#include <string>

#include "util/fmt.h"
#include "util/random.h"

namespace halyard::util {

namespace {
constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;
// "$2a$10$" plus 22 characters of salt and 31 of hash.
constexpr size_t kHashLength = 60;

// Gathers the differing bits of every position instead of stopping at the first, so the time taken
// does not tell how much of the hash matched.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
}  // namespace

Result<bool> CompareHashAndPassword(std::string_view hash, std::string_view password) {
  if (hash.empty()) return false;
  // One character less is allowed for the form without a minor letter: "$2$10$" has 6 characters
  // where "$2a$10$" has 7, which makes 59 in all. The check also keeps the fixed indexes below in
  // range.
  if (hash.size() < kHashLength - 1) {
    return Unexpected(errors::New("crypto/bcrypt: hashedSecret too short to be a bcrypted password"));
  }
  if (hash[0] != '$') {
    return Unexpected(Errorf("crypto/bcrypt: bcrypt hashes must start with '$', but hashedSecret started with '%c'",
                             static_cast<int>(static_cast<unsigned char>(hash[0]))));
  }
  if (hash[1] > '2') {
    return Unexpected(Errorf("crypto/bcrypt: bcrypt algorithm version '%c' requested is newer than current version '%c'",
                             static_cast<int>(hash[1]), static_cast<int>('2')));
  }
  // The cost digits start at index 3 in "$2$10$" and at 4 in "$2a$10$".
  size_t costAt = hash[2] == '$' ? 3 : 4;
  if (hash.size() < costAt + 3 || hash[costAt + 2] != '$' || hash[costAt] < '0' || hash[costAt] > '9' ||
      hash[costAt + 1] < '0' || hash[costAt + 1] > '9') {
    return Unexpected(errors::New("crypto/bcrypt: hashedSecret too short to be a bcrypted password"));
  }
  int cost = (hash[costAt] - '0') * 10 + (hash[costAt + 1] - '0');
  if (cost < kMinCost || cost > kMaxCost) {
    return Unexpected(Errorf("crypto/bcrypt: cost %d is outside allowed range (%d,%d)", cost, kMinCost, kMaxCost));
  }
  // crypt_rn wants NUL-terminated texts; a password with a NUL cannot match.
  if (password.find('\0') != std::string_view::npos) return false;
  // The whole hash serves as the setting: crypt_rn takes version, cost and salt from its front, so
  // the right password reproduces the same text.
  std::string setting(hash);
  std::string phrase(password);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') {
    // Only the version and cost, such as "$2a$10$", go into the message; the salt and hash stay
    // out.
    return Unexpected(Errorf("crypto/bcrypt: cannot check hash with prefix %q", setting.substr(0, costAt + 3)));
  }
  // out points into data, so the comparison must come before the wipe.
  bool ok = constantTimeEqual(out, hash);
  explicit_bzero(data.get(), sizeof(crypt_data));
  explicit_bzero(phrase.data(), phrase.size());
  return ok;
}

Result<std::string> GenerateFromPassword(std::string_view password, int cost) {
  if (password.size() > kMaxPasswordBytes) return Unexpected(errors::New("bcrypt: password length exceeds 72 bytes"));
  if (password.find('\0') != std::string_view::npos) return Unexpected(errors::New("bcrypt: key holds a NUL byte"));
  // A cost below 4, zero and negatives included, selects the default: 3 becomes 10, 4 stays 4, and
  // 32 is an error.
  if (cost < kMinCost) cost = 10;
  if (cost > kMaxCost) {
    return Unexpected(Errorf("crypto/bcrypt: cost %d is outside allowed range (%d,%d)", cost, kMinCost, kMaxCost));
  }
  // These 16 bytes are the 128 bits of a bcrypt salt, which take 22 characters at 6 bits each.
  HY_TRY_ASSIGN(std::string salt, CryptoRandomBytes(16));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), salt.data(), static_cast<int>(salt.size()), setting,
                       sizeof setting) == nullptr) {
    return Unexpected(Errorf("bcrypt: cannot make a salt: %s", std::string(strerror(errno))));
  }
  std::string phrase(password);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return Unexpected(errors::New("bcrypt: hashing failed"));
  std::string hash(out);
  explicit_bzero(data.get(), sizeof(crypt_data));
  explicit_bzero(phrase.data(), phrase.size());
  return hash;
}

}  // namespace halyard::util
