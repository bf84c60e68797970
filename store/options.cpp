/*
 * Implements the token cache and the small derivations on the store's settings. The cache wraps
 * another token source and calls it only when its stored token is missing or close to expiry. The
 * remaining functions compute database paths, a driver name and install paths from the fields on
 * each call.
 */
#include "store/options.h"

#include <cctype>
#include <mutex>

#include "project/project.h"
#include "util/filepath.h"

namespace halyard::store {

namespace {

class reuseTokenSource final : public TokenSource {
 public:
  explicit reuseTokenSource(std::shared_ptr<TokenSource> source) : source_(std::move(source)) {}
  Result<AccessToken> Token() override {
    // The lock is held while the wrapped source is asked, so concurrent callers wait and then
    // share the one new token.
    std::lock_guard lock(mu_);
    // A token about to expire is renewed early so that a connection
    // attempt never carries one that lapses on the way.
    auto now = std::chrono::system_clock::now();
    // A token expiring at 12:00:00 is served until just before 11:59:50.
    if (cached_ && cached_->expiry - std::chrono::seconds(10) > now) return *cached_;
    HY_TRY_ASSIGN(auto token, source_->Token());
    cached_ = token;
    return token;
  }

 private:
  std::shared_ptr<TokenSource> source_;
  std::mutex mu_;
  std::optional<AccessToken> cached_;
};

}  // namespace

std::shared_ptr<TokenSource> NewReuseTokenSource(std::shared_ptr<TokenSource> source) {
  return std::make_shared<reuseTokenSource>(std::move(source));
}

std::string SQLiteSettings::DbPath() const { return util::JoinPath(Dir, Name + ".db"); }
std::string SQLiteSettings::InstrumentationDbPath() const { return util::JoinPath(Dir, Name + "-instrumentation.db"); }

std::string StoreOptions::ProviderName() const {
  std::string p = Database.Provider;
  for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Any other spelling, even an empty one, selects postgres.
  return p == "sqlite" ? "sqlite3" : "postgres";
}

std::string StoreOptions::InstallPath(std::string_view relative) const {
  if (!relative.empty() && relative.front() == '/') return std::string(relative);
  if (InstallRoot.empty()) return project::Path(relative);
  return util::JoinPath(InstallRoot, relative);
}

}  // namespace halyard::store
