// A table of per-session entries that the session's requests hold while
// they run: each entry's counter deletes it a lifetime after its last
// release, and only it, so a newer entry under the same key survives an
// older one's deletion. Info has a std::unique_ptr<DelayRefCounter> Counter.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/refcounter.h"
#include "util/value.h"

namespace halyard::util {

template <class Info>
class DelayedTable : public std::enable_shared_from_this<DelayedTable<Info>> {
 public:
  explicit DelayedTable(Duration lifetime) : lifetime_(lifetime) {}
  virtual ~DelayedTable() = default;

  // The entry of id, or one filled by make when there is none, in one
  // locked step: two first requests of one session share one entry. added
  // tells which happened.
  std::shared_ptr<Info> GetOrAdd(const std::string& id, const std::function<void(Info&)>& make, bool* added) {
    std::lock_guard lock(mu_);
    auto it = store_.find(id);
    if (it != store_.end()) {
      if (added) *added = false;
      return it->second;
    }
    auto info = std::make_shared<Info>();
    make(*info);
    std::weak_ptr<DelayedTable> weak = this->weak_from_this();
    const Info* self = info.get();
    info->Counter = std::make_unique<DelayRefCounter>(lifetime_, [weak, id, self] {
      if (auto table = weak.lock()) table->Delete(id, self);
    });
    store_.emplace(id, info);
    if (added) *added = true;
    return info;
  }

  // The entry of id, or null.
  std::shared_ptr<Info> Get(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = store_.find(id);
    return it == store_.end() ? nullptr : it->second;
  }

  // Removes the entry of id when it is entry.
  void Delete(const std::string& id, const Info* entry) {
    std::shared_ptr<Info> gone;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    auto it = store_.find(id);
    if (it == store_.end() || it->second.get() != entry) return;
    gone = std::move(it->second);
    store_.erase(it);
  }

 private:
  const Duration lifetime_;
  mutable std::mutex mu_;  // guards store_
  std::map<std::string, std::shared_ptr<Info>> store_;
};

}  // namespace halyard::util
