#include "auth/authcontext/presented_key.h"

#include <memory>

#include "store/apikeys.h"
#include "util/blocking.h"

namespace halyard::auth::authcontext {

Result<store::APIKeyRecord> LookUpPresentedKey(store::StatementRunner& db, const Request& r, std::string_view key) {
  if (r.presentedKey && r.presentedKey->key == key) return r.presentedKey->record;
  // The store is never entered from the I/O thread.
  if (util::InNonBlockingScope()) return Unexpected(util::ErrWouldBlock);
  auto found = std::make_shared<PresentedKey>();
  found->key = std::string(key);
  found->record = store::GetKeyByKey(db, key, &found->pause);
  r.presentedKey = found;
  return found->record;
}

}  // namespace halyard::auth::authcontext
