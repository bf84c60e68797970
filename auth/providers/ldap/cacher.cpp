/*
 * Keeps group memberships per user in memory behind one shared mutex: questions take it shared,
 * while Add and the sweep take it exclusively. Add stamps each entry with an expiry that the
 * questions do not look at; only the background thread acts on it, deleting entries older than a
 * received threshold. Whether a group missing from a record means "not a member" or "unknown"
 * depends on the flag that the record got at its creation.
 */
#include "auth/providers/ldap/cacher.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

namespace halyard::auth::providers::ldap {
namespace {

using Clock = std::chrono::system_clock;

struct membership {
  Clock::time_point expiry;
  bool isMember = false;
};

struct memberships {
  bool explicitNonMembers = false;
  std::map<std::string, membership> groups;
};

class defaultCacher final : public Cacher {
 public:
  defaultCacher(Duration lifetime, SweepTicker ticker) : lifetime_(lifetime), ticker_(std::move(ticker)) {
    sweeper_ = std::thread([this] {
      while (auto tick = ticker_->Receive()) sweepExpired(*tick);
    });
  }
  // Close has to come before join: the sweeper leaves its loop only when Receive yields nothing,
  // so joining first would wait forever.
  ~defaultCacher() override {
    ticker_->Close();
    sweeper_.join();
  }

  void Add(const std::string& uniqueId, const std::vector<std::string>& memberUniqueIds,
           const std::vector<std::string>& nonMemberUniqueIds, bool explicitNonMembers) override {
    std::unique_lock lock(lock_);
    const Clock::time_point expiry =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(lifetime_.chrono());
    auto [it, made] = memberships_.try_emplace(uniqueId);
    if (made) it->second.explicitNonMembers = explicitNonMembers;
    // Overwriting renews the expiry and lets the latest Add decide. With explicitNonMembers on, a
    // group named in both lists ends as a non-member, since that loop runs second.
    for (const std::string& g : memberUniqueIds) it->second.groups[g] = membership{expiry, true};
    if (!explicitNonMembers) return;
    for (const std::string& g : nonMemberUniqueIds) it->second.groups[g] = membership{expiry, false};
  }

  Answer IsMemberOf(const std::string& uniqueId, const std::vector<std::string>& groupUniqueIds) override {
    std::shared_lock lock(lock_);
    auto it = memberships_.find(uniqueId);
    if (groupUniqueIds.empty() || it == memberships_.end()) return {false, false};
    const memberships& m = it->second;
    // The order of the question matters. In an explicit record with member A and non-member B, {B,
    // A} gives (true, true), but {B, C, A} stops at the unrecorded C with (false, false).
    for (const std::string& g : groupUniqueIds) {
      auto entry = m.groups.find(g);
      if (entry != m.groups.end()) {
        if (entry->second.isMember) return {true, true};
        continue;
      }
      // A record built from examined groups alone cannot vouch for the rest.
      if (m.explicitNonMembers) return {false, false};
    }
    return {false, true};
  }

  Answer IsMemberOfExplicit(const std::string& uniqueId) override {
    std::shared_lock lock(lock_);
    auto it = memberships_.find(uniqueId);
    if (it == memberships_.end()) return {false, false};
    return {it->second.explicitNonMembers, true};
  }

 private:
  void sweepExpired(Clock::time_point threshold) {
    std::unique_lock lock(lock_);
    for (auto user = memberships_.begin(); user != memberships_.end();) {
      // The comparison is strict, so an entry whose expiry equals the threshold stays.
      std::erase_if(user->second.groups, [&](const auto& entry) { return entry.second.expiry < threshold; });
      // A record without groups goes as a whole, so the user's next Add creates a new one and sets
      // its flag again.
      user = user->second.groups.empty() ? memberships_.erase(user) : std::next(user);
    }
  }

  const Duration lifetime_;
  const SweepTicker ticker_;
  std::shared_mutex lock_;
  std::map<std::string, memberships> memberships_;
  std::thread sweeper_;
};

}  // namespace

std::shared_ptr<Cacher> NewCacher(Duration lifetime, SweepTicker sweepTicker) {
  return std::make_shared<defaultCacher>(lifetime, std::move(sweepTicker));
}

}  // namespace halyard::auth::providers::ldap
