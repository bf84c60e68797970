/*
 * Identifies the owner of the API key in a request's headers: the key is looked up, its use
 * recorded, the owner loaded and passed to the enforcer, and the role lowered to the key's if that
 * is less. A key whose use can't be recorded is refused before its owner is read. The copying
 * variant is a thin wrapper around the shared one, so both follow the same path. Errors that mean
 * "would block" leave unchanged at each step, because the caller repeats the whole call.
 */
#include "auth/providers/keys/keys.h"

#include <array>

#include "api/api_error.h"
#include "auth/authcontext/presented_key.h"
#include "auth/authheader/authheader.h"
#include "auth/authroles/auth_role.h"
#include "caches/identity.h"
#include "caches/keys.h"
#include "store/apikeys.h"
#include "store/users.h"
#include "util/blocking.h"

namespace halyard::auth::providers::keys {

namespace {

// Lets the tracker, which knows keys only as plain numbers, write through the store's key
// activity.
class activityMarker final : public util::ActivityMarker {
 public:
  explicit activityMarker(std::shared_ptr<store::APIKeyActivityStore> store) : store_(std::move(store)) {}
  Status Mark(int64_t id) override { return store_->MarkKeyUse(store::APIKeyRecordId(id)); }

 private:
  std::shared_ptr<store::APIKeyActivityStore> store_;
};

// One answer for lookup, marking and owner failures, so the response doesn't tell which step
// failed.
Unexpected refused() { return Unexpected(api::NewApiUserError(30)); }

// A step that would block is no refusal: it runs again off the I/O thread.
Unexpected refusedUnlessBlocked(const Error& err) {
  if (errors::Is(err, util::ErrWouldBlock)) return Unexpected(err);
  return refused();
}

}  // namespace

// A null logger is replaced here because the failure path logs without a check. The enforcer may
// stay null and is tested before use.
AuthProvider::AuthProvider(std::shared_ptr<baseprovider::DatabaseUsers> users, std::shared_ptr<store::Store> store,
                           std::shared_ptr<util::ActivityTracker> tracker,
                           std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
                           std::shared_ptr<zqlog::Logger> logger)
    : ProviderBase(std::move(users), nullptr),
      store_(std::move(store)),
      activityTracker_(std::move(tracker)),
      enforcer_(std::move(enforcer)),
      logger_(logger ? std::move(logger) : zqlog::DefaultLogger()) {}

authcontext::ProviderAttributes AuthProvider::Attributes() {
  authcontext::ProviderAttributes a;
  a.UsesHeaders = true;
  return a;
}

Result<std::optional<store::UserRecord>> AuthProvider::AuthenticatedUser(const authcontext::Request& r) {
  HY_TRY_ASSIGN(std::shared_ptr<const store::UserRecord> user, AuthenticatedSharedUser(r));
  if (!user) return std::optional<store::UserRecord>();
  return std::optional<store::UserRecord>(*user);
}

Result<std::shared_ptr<const store::UserRecord>> AuthProvider::AuthenticatedSharedUser(
    const authcontext::Request& r) {
  const std::string_view key = authheader::PresentedKeyOf(r);
  // No key is a success holding null, not an error.
  if (key.empty()) return std::shared_ptr<const store::UserRecord>();
  auto looked = authcontext::LookUpPresentedKey(*store_, r, key);
  if (!looked) return refusedUnlessBlocked(looked.error());
  const store::APIKeyRecord* record = *looked;
  // Runs before the type is looked at, so a service key's use is tracked here as well.
  if (Status s = activityTracker_->Track(record->Id.Int64()); !s) {
    if (errors::Is(s.error(), util::ErrWouldBlock)) return Unexpected(s.error());
    logger_->Errorf("Error marking key as used: %s", s.error().Message());
    return refused();
  }
  if (record->Type == store::APIKeyTypeService) return std::shared_ptr<const store::UserRecord>();
  auto owner = caches::GetSharedUserRecord(*store_, record->UserId);
  if (!owner) return refusedUnlessBlocked(owner.error());
  // Refers into the record that owner holds, so it must not be read once owner has been moved
  // from.
  const store::UserRecord& kept = **owner;
  // The enforcer sees the owner with the full stored role, before the key lowers it.
  if (enforcer_) HY_TRY(enforcer_->Enforce(kept));
  HY_TRY_ASSIGN(authroles::AuthRole role, authroles::MinimumAuthRole({kept.UserRole, record->UserRole}));
  // Most keys carry their owner's role: the kept record serves as it is.
  if (role.String() == kept.UserRole) return std::move(*owner);
  // The cached record is shared with other requests, so the lower role goes into a copy. A
  // publisher with a viewer key becomes viewer; with an administrator key the publisher role stays
  // and no copy is made.
  auto capped = std::make_shared<store::UserRecord>(kept);
  capped->UserRole = role.String();
  return std::shared_ptr<const store::UserRecord>(std::move(capped));
}

std::shared_ptr<AuthProvider> NewAuthProvider(std::shared_ptr<store::Store> store, Duration frequency,
                                              Duration jitter,
                                              std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
                                              util::ActivityClock now) {
  // The marker, the user lookups and the provider all work on the same store. No logger is passed,
  // so the provider takes the default one.
  auto marker = std::make_shared<activityMarker>(store::NewAPIKeyActivityStore(store));
  auto tracker = util::NewActivityTracker(marker, frequency, jitter, std::move(now));
  return std::make_shared<AuthProvider>(std::make_shared<baseprovider::DatabaseUsers>(store), store, tracker,
                                        std::move(enforcer));
}

}  // namespace halyard::auth::providers::keys
