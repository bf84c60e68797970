// API keys with their scopes, looked up by every request that presents
// one. A key answered from memory has not been through bcrypt: whoever
// answers must still take one check's time (store::APIKeyCheckTime) before
// replying, so that timing tells nothing about the cache.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/apikeys.h"
#include "store/executor.h"
#include "util/errors.h"

namespace halyard::caches {

struct KeyLookup {
  // The kept record itself when it came from memory: never null.
  std::shared_ptr<const store::APIKeyRecord> Record;
  // True when the key came from memory: the caller owes the pause.
  bool FromMemory = false;
};

// store::GetKeyByKey's answer and errors, saying where it came from. Inside
// a util::NonBlockingScope it answers from memory only (else
// util::ErrWouldBlock); the caller then holds the reply for
// store::APIKeyCheckTime() on a timer.
// With pause given, a key the store's own check answered from its proven
// keys sets *pause as store::GetKeyByKey does, instead of sleeping.
[[nodiscard]] Result<KeyLookup> LookupKey(store::StatementRunner& db, std::string_view key,
                                          std::chrono::nanoseconds* pause = nullptr);

// What store::GetKeyByKey returns, taking the check's time itself when
// the key came from memory; inside a util::NonBlockingScope, where it may
// not wait, it always returns util::ErrWouldBlock.
[[nodiscard]] Result<store::APIKeyRecord> GetKeyByKey(store::StatementRunner& db, std::string_view key);

// What store::GetKeyScopes returns.
[[nodiscard]] Result<std::vector<std::string>> GetKeyScopes(store::StatementRunner& db, store::APIKeyRecordId id);

}  // namespace halyard::caches
