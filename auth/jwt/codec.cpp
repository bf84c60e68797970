/*
 * Turns raw bytes into token segments and back, and produces the two kinds of signature the
 * issuing code needs. Both signers work on the already joined "header.claims" text and return raw
 * signature bytes, which the caller encodes with Segment. OpenSSL failures come back as errors
 * carrying the library's own reason.
 */
#include "auth/jwt/internal/codec.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "util/encoding.h"
#include "util/fmt.h"

namespace halyard::auth::jwt::internal {

namespace {
// Reports the earliest queued OpenSSL error, then empties this thread's queue so that leftovers
// are not blamed for a later, unrelated failure.
std::string opensslError(std::string_view what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return Sprintf("%s: %s", what, buf);
}
}  // namespace

std::string Segment(std::string_view bytes) { return util::Base64Encode(bytes, util::Base64Alphabet::kURL, false); }

Result<std::string> DecodeSegment(std::string_view text) {
  return util::Base64Decode(text, util::Base64Alphabet::kURL, false);
}

Result<std::string> HMAC(int bits, std::string_view key, std::string_view data) {
  // Any value other than 512 or 384 selects SHA-256, so a wrong bit count is not reported.
  const EVP_MD* md = bits == 512 ? EVP_sha512() : bits == 384 ? EVP_sha384() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The leading :: selects OpenSSL's function; a bare HMAC would name the function being defined
  // here.
  if (::HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), out, &len) == nullptr) {
    return std::unexpected(errors::New(opensslError("HMAC failed")));
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

Result<std::string> SignRS256(EVP_PKEY* key, std::string_view data) {
  if (key == nullptr || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return std::unexpected(errors::New("key is invalid"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // With a null output buffer the call only sets len to the room a signature needs.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return std::unexpected(errors::New(opensslError("RSA signing failed")));
  }
  std::string sig(len, '\0');
  // len goes in as the buffer's capacity and comes back as the bytes written, hence the resize
  // below.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return std::unexpected(errors::New(opensslError("RSA signing failed")));
  }
  sig.resize(len);
  return sig;
}

}  // namespace halyard::auth::jwt::internal
