// Small OpenSSL helpers shared by the files of this package only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "util/errors.h"
#include "util/fmt.h"

namespace halyard::util::crypt::internal {

template <auto Fn>
struct Free {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};

using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;

// The oldest queued OpenSSL reason; clears the queue so that a stale reason
// is never reported for a later failure.
inline std::string OpenSSLReason() {
  char reason[256] = "unknown error";
  if (unsigned long code = ERR_get_error(); code != 0)
    ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  return reason;
}

// what, followed by the OpenSSL reason.
inline Error OpenSSLError(std::string_view what) {
  return errors::New(Sprintf("%s: %s", what, OpenSSLReason()));
}

// The bytes written into a memory BIO.
inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

}  // namespace halyard::util::crypt::internal
