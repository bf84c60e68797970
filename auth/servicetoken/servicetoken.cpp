/*
 * Turns the API key a request presents into service token info: the key is looked up in the store,
 * its type checked, its use tracked, and its scopes read last. The result is an Info, an empty
 * optional that leaves the request to other steps, or an error. NewAuthenticator puts a
 * store-backed marker behind the tracker.
 */
#include "auth/servicetoken/servicetoken.h"

#include "api/api_error.h"
#include "auth/authcontext/presented_key.h"
#include "auth/authheader/authheader.h"
#include "caches/keys.h"
#include "store/apikeys.h"
#include "util/blocking.h"

namespace halyard::auth::servicetoken {

namespace {

class keyUseMarker final : public util::ActivityMarker {
 public:
  explicit keyUseMarker(std::shared_ptr<store::APIKeyActivityStore> store) : store_(std::move(store)) {}
  Status Mark(int64_t id) override { return store_->MarkKeyUse(store::APIKeyRecordId(id)); }

 private:
  std::shared_ptr<store::APIKeyActivityStore> store_;
};

bool isNotFound(const Error& err) {
  const api::ApiError* e = errors::As<api::ApiError>(err);
  return e != nullptr && e->Code == 4;
}

}  // namespace

Error ErrInvalidAPIKey() {
  return api::NewApiUserErrorWithCustomMessage(24, "Invalid API key. Provide a valid API key to authenticate.");
}

std::shared_ptr<Authenticator> NewAuthenticator(std::shared_ptr<store::Store> store, Duration frequency,
                                                Duration jitter, util::ActivityClock now) {
  // Built first, because the return statement moves store away.
  auto marker = std::make_shared<keyUseMarker>(store::NewAPIKeyActivityStore(store));
  return std::make_shared<Authenticator>(std::move(store),
                                         util::NewActivityTracker(marker, frequency, jitter, std::move(now)));
}

Result<std::optional<Info>> Authenticator::Authenticate(const authcontext::Request& r) {
  const std::string_view key = authheader::PresentedKeyOf(r);
  if (key.empty()) return std::optional<Info>();
  auto looked = authcontext::LookUpPresentedKey(*store_, r, key);
  if (!looked) {
    // Only error code 4 becomes the invalid key error; other failures pass unchanged, so a store
    // outage does not read as a bad key.
    if (isNotFound(looked.error())) return Unexpected(ErrInvalidAPIKey());
    return Unexpected(looked.error());
  }
  const store::APIKeyRecord* record = *looked;
  // Ahead of the tracking, so a key of another type is not marked as used here.
  if (record->Type != store::APIKeyTypeService) return std::optional<Info>();
  // A failed mark is ignored, but one that would block is made off the
  // I/O thread.
  if (Status s = activityTracker_->Track(record->Id.Int64()); !s && errors::Is(s.error(), util::ErrWouldBlock)) {
    return Unexpected(s.error());
  }
  // A failed scope read fails the call instead of giving a token without scopes.
  HY_TRY_ASSIGN(std::vector<std::string> scopes, caches::GetKeyScopes(*store_, record->Id));
  return std::optional<Info>(Info{record->Id.Int64(), record->Name, std::move(scopes)});
}

}  // namespace halyard::auth::servicetoken
