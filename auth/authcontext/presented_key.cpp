#include "auth/authcontext/presented_key.h"

#include <memory>

#include "caches/keys.h"
#include "store/apikeys.h"
#include "util/blocking.h"

namespace halyard::auth::authcontext {

Result<store::APIKeyRecord> LookUpPresentedKey(store::StatementRunner& db, const Request& r, std::string_view key) {
  if (r.presentedKey && r.presentedKey->key == key) return r.presentedKey->record;
  std::chrono::nanoseconds pause{0};
  auto looked = caches::LookupKey(db, key, &pause);
  // Not known in memory on the I/O thread: the lookup is made again off it.
  if (!looked && errors::Is(looked.error(), util::ErrWouldBlock)) return Unexpected(looked.error());
  auto found = std::make_shared<PresentedKey>();
  found->key = std::string(key);
  if (looked) {
    found->record = std::move(looked->Record);
    // A key answered from memory still takes one proof's time.
    found->pause = looked->FromMemory ? store::APIKeyCheckTime().chrono() : pause;
  } else {
    found->record = Unexpected(looked.error());
  }
  r.presentedKey = found;
  return found->record;
}

}  // namespace halyard::auth::authcontext
