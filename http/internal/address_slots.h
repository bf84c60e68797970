// The connections each client source (an IPv4 address, an IPv6 /64) holds
// open on one listener, so that one client cannot take every descriptor of
// the server, and the listener's share of descriptors past which sources
// holding more than their share are refused and the largest one's idle
// connections are closed. The accept loop takes a slot per connection; the
// connection gives it back as it goes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace halyard::http::internal {

class AddressSlots;

// One connection's slot at its address; given back when it goes.
class AddressSlot {
 public:
  using Key = std::array<unsigned char, 16>;
  AddressSlot() = default;
  AddressSlot(std::shared_ptr<AddressSlots> slots, Key key) : slots_(std::move(slots)), key_(key) {}
  AddressSlot(AddressSlot&& o) noexcept = default;
  AddressSlot& operator=(AddressSlot&& o) noexcept {
    if (this != &o) {
      release();
      slots_ = std::move(o.slots_);
      key_ = o.key_;
    }
    return *this;
  }
  ~AddressSlot() { release(); }
  // Whether this slot counts a connection of key's source.
  bool Of(const Key& key) const { return slots_ != nullptr && key_ == key; }

 private:
  void release();
  std::shared_ptr<AddressSlots> slots_;
  Key key_{};
};

class AddressSlots : public std::enable_shared_from_this<AddressSlots> {
 public:
  // cap: per source. total: the connections of all sources at which the
  // reserve begins (0: none); past total plus a quarter of it every new one
  // is refused, so that accepting never runs out of descriptors.
  explicit AddressSlots(size_t cap, size_t total = 0)
      : cap_(cap), total_(total), hard_(total == 0 ? 0 : total + std::max<size_t>(1, total / 4)) {}
  size_t Cap() const { return cap_; }
  size_t Total() const { return total_; }

  struct Taken {
    std::optional<AddressSlot> slot;  // none: refused
    bool firstRefusal = false;        // the first refusal of its source since it last had room
    bool reserveRefusal = false;      // refused for the reserve, not the source's cap
    bool firstReserveRefusal = false;  // the first of those since the reserve was last free
    // In the reserve: the source holding most, whose idle connections
    // should go to make room.
    std::optional<AddressSlot::Key> evict;
  };
  // An IPv4 address and its IPv6-mapped form count as one; IPv6 addresses
  // count by their /64, which one host or network commonly holds whole.
  Taken Take(const boost::asio::ip::address& a) {
    const AddressSlot::Key key = KeyOf(a);
    std::lock_guard lock(mu_);
    auto [it, fresh] = open_.try_emplace(key);
    Entry& e = it->second;
    Taken t;
    if (e.open >= cap_) {
      t.firstRefusal = !e.refusing;
      e.refusing = true;
      return t;
    }
    if (total_ > 0 && all_ >= total_) {
      // A source at or above the average share takes nothing more from the
      // reserve; one below it gets in, at the largest source's expense.
      if (all_ >= hard_ || e.open * open_.size() >= all_) {
        if (fresh) open_.erase(it);
        t.reserveRefusal = true;
        t.firstReserveRefusal = !reserveRefusing_;
        reserveRefusing_ = true;
        return t;
      }
      t.evict = largest();
    } else {
      reserveRefusing_ = false;
    }
    e.open++;
    all_++;
    t.slot = AddressSlot(shared_from_this(), key);
    return t;
  }

  static AddressSlot::Key KeyOf(const boost::asio::ip::address& a) {
    if (a.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
    AddressSlot::Key k = a.to_v6().to_bytes();
    if (!a.to_v6().is_v4_mapped()) std::memset(k.data() + 8, 0, 8);
    return k;
  }

 private:
  friend class AddressSlot;
  struct Entry {
    size_t open = 0;
    bool refusing = false;
  };
  struct KeyHash {
    size_t operator()(const AddressSlot::Key& k) const {
      uint64_t a, b;
      std::memcpy(&a, k.data(), 8);
      std::memcpy(&b, k.data() + 8, 8);
      return static_cast<size_t>(a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6)));
    }
  };
  // A scan, only while the reserve is in use.
  AddressSlot::Key largest() const {
    AddressSlot::Key top{};
    size_t most = 0;
    for (const auto& [k, e] : open_) {
      if (e.open > most) {
        most = e.open;
        top = k;
      }
    }
    return top;
  }
  void give(const AddressSlot::Key& key) {
    std::lock_guard lock(mu_);
    auto it = open_.find(key);
    if (it == open_.end()) return;
    all_--;
    // Entries go with their last connection: the map holds only sources
    // with connections open.
    if (--it->second.open == 0) {
      open_.erase(it);
    } else {
      it->second.refusing = false;
    }
  }

  const size_t cap_;
  const size_t total_;
  const size_t hard_;
  std::mutex mu_;
  size_t all_ = 0;  // guarded by mu_, as the rest below
  bool reserveRefusing_ = false;
  std::unordered_map<AddressSlot::Key, Entry, KeyHash> open_;
};

inline void AddressSlot::release() {
  if (slots_) slots_->give(key_);
  slots_.reset();
}

}  // namespace halyard::http::internal
