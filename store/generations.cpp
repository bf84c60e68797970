/*
 * Turns table names into bits of a mask and keeps the counters those bits select. Watch fixes a
 * mask once, Now adds the shared epoch to the selected counters, and Bump raises them, so a reader
 * learns of a write by comparing two sums.
 */
#include "store/generations.h"

#include <stdexcept>
#include <string>

namespace halyard::store {

namespace {

// Only a is folded to lower case, so b must already be in lower case, as the entries of
// kCachedTables are.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

TableMask TableBit(std::string_view table) {
  for (size_t i = 0; i < kCachedTables.size(); i++) {
    if (sameName(table, kCachedTables[i])) return TableMask{1} << i;
  }
  return 0;
}

uint64_t TableGenerations::Stamp::Now() const {
  // Every term only grows, so the sum changes exactly when one of them does.
  uint64_t sum = owner_->epoch_.load(std::memory_order_acquire);
  for (size_t i = 0; i < kCachedTables.size(); i++) {
    if (mask_ & (TableMask{1} << i)) sum += owner_->counters_[i].load(std::memory_order_acquire);
  }
  return sum;
}

TableGenerations::Stamp TableGenerations::Watch(std::initializer_list<std::string_view> tables) const {
  TableMask mask = 0;
  for (std::string_view t : tables) {
    TableMask bit = TableBit(t);
    if (bit == 0) throw std::logic_error("table " + std::string(t) + " is not tracked for caching");
    mask |= bit;
  }
  return Stamp(this, mask);
}

void TableGenerations::Bump(TableMask tables) {
  // The full mask costs one epoch increment instead of one per table; the epoch is a term of every
  // stamp's sum.
  if (tables == kAllTables) {
    BumpAll();
    return;
  }
  for (size_t i = 0; tables != 0 && i < kCachedTables.size(); i++) {
    if (tables & (TableMask{1} << i)) counters_[i].fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace halyard::store
