#include "config/kinds_secret.h"

#include "keysmith/crypt/crypter.h"
#include "zqlog/logger.h"

namespace halyard::config {

std::string EncryptedString::TryDecrypt(zqlog::Logger& logger, const keysmith::crypt::Decrypter* decrypter) const {
  if (value_.empty() || decrypter == nullptr) return value_;
  auto plain = decrypter->Decrypt(value_);
  if (plain) {
    notice_.store(false, std::memory_order_relaxed);
    return std::move(*plain);
  }
  // exchange, so that concurrent readers warn once between them.
  if (!notice_.exchange(true, std::memory_order_relaxed)) {
    logger.Warnf(
        "A plain text value is potentially being used for the sensitive setting '%s'. The Configuration Appendix "
        "of the Orvane Halyard Admin Guide explains encrypted strings and how to use them to protect this value.",
        Location);
  }
  return value_;
}

}  // namespace halyard::config
