#include "auth/oauth2/stored_session.h"

#include <future>
#include <map>
#include <mutex>

#include "store/store.h"

namespace halyard::auth::oauth2 {
namespace {

using Outcome = Result<StoredRefresh>;

// The refreshes under way in this process, by session GUID. The mutex
// guards the map only.
struct inflight {
  std::mutex mu;
  std::map<store::GUID, std::shared_future<Outcome>> running;
};

inflight& refreshes() {
  static inflight* r = new inflight;
  return *r;
}

bool sameText(const store::NullString& a, const store::NullString& b) {
  return a.Valid == b.Valid && a.String == b.String;
}

Outcome refreshOnce(const Context& ctx, store::Store& db, const OAuthClient& client,
                    const keysmith::crypt::Encrypter& encrypter, const store::GUID& sessionGuid) {
  HY_TRY_ASSIGN(store::OAuthSessionRecord read, store::GetOAuthSession(db, sessionGuid));
  StoredRefresh out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.Session = read;
    HY_TRY_ASSIGN(out.Result, RefreshSession(ctx, client, out.Session, encrypter));
    if (out.Result == RefreshResult::NoChange) return out;
    if (out.Result == RefreshResult::TokenRevoked) {
      HY_TRY_ASSIGN(store::OAuthSessionRecord again, store::GetOAuthSession(db, sessionGuid));
      if (!sameText(again.RefreshToken, read.RefreshToken)) {
        // Rotated elsewhere meanwhile: that token is the live one.
        read = std::move(again);
        continue;
      }
    }
    HY_TRY(store::UpdateOAuthSession(db, out.Session));
    return out;
  }
  return out;
}

}  // namespace

Result<StoredRefresh> RefreshStoredSession(const Context& ctx, store::Store& db, const OAuthClient& client,
                                           const keysmith::crypt::Encrypter& encrypter,
                                           const store::GUID& sessionGuid) {
  // Two requests of one page (the sign-in filter and the content) refresh
  // together; at a service that rotates refresh tokens the second would
  // present a spent token and lose the session.
  inflight& all = refreshes();
  std::shared_future<Outcome> shared;
  std::promise<Outcome> mine;
  bool leader = false;
  {
    std::lock_guard lock(all.mu);
    auto it = all.running.find(sessionGuid);
    if (it != all.running.end()) {
      shared = it->second;
    } else {
      shared = mine.get_future().share();
      all.running.emplace(sessionGuid, shared);
      leader = true;
    }
  }
  if (!leader) return shared.get();
  Outcome outcome = refreshOnce(ctx, db, client, encrypter, sessionGuid);
  {
    std::lock_guard lock(all.mu);
    all.running.erase(sessionGuid);
  }
  mine.set_value(outcome);
  return outcome;
}

}  // namespace halyard::auth::oauth2
