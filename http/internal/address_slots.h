// The connections each client address holds open on one listener, so that
// one client cannot take every descriptor of the server. The accept loop
// takes a slot per connection; the connection gives it back as it goes.
#pragma once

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

 private:
  void release();
  std::shared_ptr<AddressSlots> slots_;
  Key key_{};
};

class AddressSlots : public std::enable_shared_from_this<AddressSlots> {
 public:
  explicit AddressSlots(size_t cap) : cap_(cap) {}
  size_t Cap() const { return cap_; }

  struct Taken {
    std::optional<AddressSlot> slot;  // none: the address holds Cap already
    bool firstRefusal = false;        // the first refusal since it last had room
  };
  // An IPv4 address and its IPv6-mapped form count as one.
  Taken Take(const boost::asio::ip::address& a) {
    const AddressSlot::Key key = keyOf(a);
    std::lock_guard lock(mu_);
    Entry& e = open_[key];
    if (e.open >= cap_) {
      const bool first = !e.refusing;
      e.refusing = true;
      return {std::nullopt, first};
    }
    e.open++;
    return {AddressSlot(shared_from_this(), key), false};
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
  static AddressSlot::Key keyOf(const boost::asio::ip::address& a) {
    const auto v6 = a.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
    return v6.to_bytes();
  }
  void give(const AddressSlot::Key& key) {
    std::lock_guard lock(mu_);
    auto it = open_.find(key);
    if (it == open_.end()) return;
    // Entries go with their last connection: the map holds only addresses
    // with connections open.
    if (--it->second.open == 0) {
      open_.erase(it);
    } else {
      it->second.refusing = false;
    }
  }

  const size_t cap_;
  std::mutex mu_;
  std::unordered_map<AddressSlot::Key, Entry, KeyHash> open_;
};

inline void AddressSlot::release() {
  if (slots_) slots_->give(key_);
  slots_.reset();
}

}  // namespace halyard::http::internal
