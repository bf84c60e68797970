// GET /__api__/applications: the content a caller may see, one page at a
// time. A new listing reads the store once and keeps its candidates in
// memory under a short continuation key; later pages are cut from that set,
// deciding visibility through groups only as far as each page needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/apps/v0/apps_api.h"
#include "api/router/invoker/invoker.h"
#include "auth/authroles/app_role.h"
#include "store/apps.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "util/timer_service.h"
#include "zqlog/debug_logger.h"

namespace halyard::auth::authcontext {
class AuthProvider;
}

namespace halyard::api::apps::v0 {

// One listing of one user. Only appRecords changes it, under mutex.
struct AppResultSet {
  std::vector<store::AuthAppRecord> records;  // in the store's listing order
  std::map<int64_t, bool> visible;            // decided records; missing means undecided
  std::string continuation;
  std::chrono::system_clock::time_point expiration;
  int64_t userId = 0;
  store::ProviderKey providerKey;
  auth::authroles::AppRole minRole = auth::authroles::AppRole::Viewer;
  std::mutex mutex;
};

struct AppPage {
  std::vector<store::AuthAppRecord> records;  // copies: finalizing them leaves the set alone
  int64_t total = 0;                          // visible and undecided records of the whole set
};

// The visible records after the first start visible ones, at most count,
// resolving undecided records through groups only for the records the page
// still lacks; the decisions stay in the set. A provider failure is API
// error 1.
[[nodiscard]] Result<AppPage> AppRecords(zqlog::DebugLogger& logger, store::StatementRunner& db,
                                         GroupMembership& membership, AppResultSet& set, int64_t start,
                                         int64_t count);

// The live sets of one server process, at most one per user, and the
// janitor that drops expired ones, on the process's timers; it stops when
// the last owner lets go.
class ActiveSets {
 public:
  ActiveSets(std::chrono::system_clock::duration lifetime, std::chrono::system_clock::duration tick);
  ~ActiveSets();
  ActiveSets(const ActiveSets&) = delete;
  ActiveSets& operator=(const ActiveSets&) = delete;

  // A set over records for caller: records the caller's own roles settle
  // are visible, the rest undecided. Replaces the caller's earlier set and
  // returns the new one.
  std::shared_ptr<AppResultSet> NewAppResultSet(std::vector<store::AuthAppRecord> records,
                                                auth::authroles::AppRole minRole, bool showAll,
                                                const store::UserRecord& caller);
  // The live set under key when it belongs to userId; none otherwise. A
  // set serves until the janitor's next tick after its expiration.
  std::shared_ptr<AppResultSet> Find(const std::string& key, int64_t userId) const;
  // Drops every set whose expiration lies before now.
  void Sweep(std::chrono::system_clock::time_point now);
  size_t Size() const;

 private:
  void add(std::shared_ptr<AppResultSet> set);
  // Under the janitor's lock: its next sweep, on the process's timers.
  void armLocked();

  const std::chrono::system_clock::duration lifetime_;
  const std::chrono::system_clock::duration tick_;
  mutable std::shared_mutex mutex_;  // guards sets_ and userSet_
  std::map<std::string, std::shared_ptr<AppResultSet>> sets_;
  std::map<int64_t, std::string> userSet_;
  // The janitor's countdown, shared with it: a sweep waiting for the lock
  // may take it after this object has gone (and then does nothing).
  struct janitorState {
    std::mutex mu;  // held by a sweep and by the countdown's cancelling
    std::shared_ptr<util::Countdown> next;
    bool stopped = false;
  };
  std::shared_ptr<janitorState> janitor_ = std::make_shared<janitorState>();
};

struct ListOptions {
  std::chrono::system_clock::duration lifetime = std::chrono::seconds(300);
  std::chrono::system_clock::duration tick = std::chrono::seconds(10);
};

// The endpoint factory over one ActiveSets (its janitor starts here).
router::invoker::InvokerFactory NewListFactory(std::shared_ptr<store::Store> cstore,
                                               std::shared_ptr<GroupMembership> membership, ListOptions options = {});

}  // namespace halyard::api::apps::v0
