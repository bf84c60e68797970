#include "auth/authcontext/presented_key.h"

#include "caches/keys.h"
#include "store/apikeys.h"
#include "util/blocking.h"

namespace halyard::auth::authcontext {

namespace {

Result<const store::APIKeyRecord*> recordOf(const PresentedKey& found) {
  if (!found.record) return Unexpected(found.record.error());
  return found.record->get();
}

}  // namespace

Result<const store::APIKeyRecord*> LookUpPresentedKey(store::StatementRunner& db, const Request& r,
                                                      std::string_view key) {
  if (r.presentedKey && r.presentedKey->key == key) return recordOf(*r.presentedKey);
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
  return recordOf(*found);
}

}  // namespace halyard::auth::authcontext
