// Generations of the tables the hot-path caches read. Every committed write
// to one of them bumps its counter (the handle's commit hook, so no writer
// has to remember it), so a cache entry stamped before the write no longer
// matches. Changes by other processes arrive through a GenerationWatch.
//
//   auto stamp = gens.Watch({"apps", "vanities"});
//   uint64_t at = stamp.Now();   // before the load
//   ... load, keep `at` with the entry; use it while stamp.Now() == at
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace halyard::store {

// The tables whose writes are tracked; PostgreSQL triggers notify other
// servers of writes to exactly these. A cache lists the tables of its rows
// and those whose deletions cascade into them.
inline constexpr std::array<std::string_view, 11> kCachedTables = {
    "principals", "users", "groups",   "groups_users", "api_keys",       "api_key_scopes",
    "cookies",    "apps",  "vanities", "permissions",  "casbin_policies"};

// A set of tables, one bit per entry of kCachedTables.
using TableMask = uint64_t;
inline constexpr TableMask kAllTables = (TableMask{1} << kCachedTables.size()) - 1;

// The bit of a tracked table, 0 for any other name (case is ignored).
TableMask TableBit(std::string_view table);

class TableGenerations {
 public:
  // A set of tables read together. Now() grows whenever a write to one of
  // them commits (or everything is bumped), and never otherwise.
  class Stamp {
   public:
    uint64_t Now() const;
    // False while writes of other processes may go unseen: the entry must
    // not be used then, nor kept.
    bool Live() const { return owner_->Live(); }

   private:
    friend class TableGenerations;
    Stamp(const TableGenerations* owner, TableMask mask) : owner_(owner), mask_(mask) {}
    const TableGenerations* owner_;
    TableMask mask_;
  };

  // The stamp of tables, each of which must be in kCachedTables (anything
  // else is a programming error and throws std::logic_error).
  Stamp Watch(std::initializer_list<std::string_view> tables) const;

  // Called once the writes they name have committed.
  void Bump(TableMask tables);
  // Every table at once: a schema change, or another process wrote
  // something.
  void BumpAll() { epoch_.fetch_add(1, std::memory_order_acq_rel); }

  // Set by the watch that sees other processes' writes; false before it
  // starts and while it cannot see them. A change either way bumps every
  // table: what was read before it may have missed a write.
  bool Live() const { return live_.load(std::memory_order_acquire); }
  void SetLive(bool live) {
    if (live_.exchange(live, std::memory_order_acq_rel) != live) BumpAll();
  }

 private:
  std::array<std::atomic<uint64_t>, kCachedTables.size()> counters_{};
  std::atomic<uint64_t> epoch_{0};
  std::atomic<bool> live_{false};
};

}  // namespace halyard::store
