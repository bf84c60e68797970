// The API key a request presents, looked up once per request: the
// service-token step and the key provider read the same lookup, so that a
// request proves its key, or waits for the time of a proof, once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "auth/authcontext/request.h"
#include "store/apikey_record.h"
#include "store/executor.h"
#include "util/errors.h"

namespace halyard::auth::authcontext {

struct PresentedKey {
  std::string key;
  // The record the cache keeps, shared rather than copied: every request
  // that presents a key reads it twice.
  Result<std::shared_ptr<const store::APIKeyRecord>> record;
  // How long after the request's start (Request::Received) the reply may
  // leave, so that the lookup takes as long as a proof: one proof's time
  // unless this request's own bcrypt proved the key, else zero. The caller
  // holds its reply on a timer; no thread sleeps it.
  std::chrono::nanoseconds pause{0};
};

// store::GetKeyByKey of key (the one r presents), made by the first call
// for r and remembered in r for the calls after it; the record stays valid
// while r does. Inside a util::NonBlockingScope a key not known in memory
// is util::ErrWouldBlock, remembered by nobody.
[[nodiscard]] Result<const store::APIKeyRecord*> LookUpPresentedKey(store::StatementRunner& db, const Request& r,
                                                                    std::string_view key);

}  // namespace halyard::auth::authcontext
