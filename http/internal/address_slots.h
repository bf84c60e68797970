// The connections each client source (an IPv4 address, an IPv6 /56) holds
// open on one listener, so that one client cannot take every descriptor of
// the server, and the listener's share of descriptors past which sources
// holding more than their share are refused and connections are closed to
// make room. The accept loop takes a slot per connection; the connection
// gives it back as it goes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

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
  // is refused, so that accepting never runs out of descriptors. Sources let
  // in past that end while room is made (TakePastFull) stop a reserve's
  // size further on, however slowly the connections chosen to go close.
  explicit AddressSlots(size_t cap, size_t total = 0)
      : cap_(cap), total_(total), hard_(total == 0 ? 0 : total + std::max<size_t>(1, total / 4)),
        pastFull_(hard_ + (hard_ - total_)) {}
  size_t Cap() const { return cap_; }
  size_t Total() const { return total_; }

  struct Taken {
    std::optional<AddressSlot> slot;  // none: refused
    bool firstRefusal = false;        // the first refusal of its source since it last had room
    bool reserveRefusal = false;      // refused for the reserve, not the source's cap
    bool firstReserveRefusal = false;  // the first of those since the reserve was last free
    // Room should be made (see ReserveVictims): a connection was let into
    // the reserve, or refused with the reserve full. The source holding
    // most, whose idle connections go when no unfinished head can.
    std::optional<AddressSlot::Key> evict;
    // Refused only because the reserve is full, from a source below its
    // share of the reserve's end, while fewer than a reserve more are open:
    // TakePastFull lets it in once room is being made.
    bool fullBelowShare = false;
  };
  // An IPv4 address and its IPv6-mapped form count as one; IPv6 addresses
  // count by their /56, the least a provider commonly gives one customer.
  // A shared source (a front proxy, whose connections carry many clients)
  // has no cap and is never refused for its share, only once the reserve
  // is full.
  Taken Take(const boost::asio::ip::address& a, bool shared = false) {
    const AddressSlot::Key key = KeyOf(a);
    std::lock_guard lock(mu_);
    auto [it, fresh] = open_.try_emplace(key);
    Entry& e = it->second;
    Taken t;
    if (!shared && e.open >= cap_) {
      t.firstRefusal = !e.refusing;
      e.refusing = true;
      return t;
    }
    if (total_ > 0 && all_ >= total_) {
      // A source at or above the average share takes nothing more from the
      // reserve; one below it gets in, at the largest source's expense.
      const bool full = all_ >= hard_;
      // With the reserve full, the share is the end's: the average of all
      // that are open grows with each source let in while its room is still
      // being made, and sources that took turns below it would climb to the
      // largest one's count before its connections had gone.
      const bool belowShare = shared || e.open * open_.size() < (full ? hard_ : all_);
      if (full || !belowShare) {
        if (fresh) open_.erase(it);
        t.reserveRefusal = true;
        t.firstReserveRefusal = !reserveRefusing_;
        reserveRefusing_ = true;
        // Room is made for a source that may have it: refusals of the
        // others cost no scan.
        if (full && belowShare) t.evict = largest();
        t.fullBelowShare = full && belowShare && all_ < pastFull_;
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

  // A slot past the reserve's end, for a source Take refused with
  // fullBelowShare while connections close to make room for it: each such
  // one closes a batch, so the count soon falls below the end again.
  AddressSlot TakePastFull(const boost::asio::ip::address& a) {
    const AddressSlot::Key key = KeyOf(a);
    std::lock_guard lock(mu_);
    open_[key].open++;
    all_++;
    return AddressSlot(shared_from_this(), key);
  }

  static AddressSlot::Key KeyOf(const boost::asio::ip::address& a) {
    if (a.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
    AddressSlot::Key k = a.to_v6().to_bytes();
    if (!a.to_v6().is_v4_mapped()) std::memset(k.data() + 7, 0, 9);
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
  const size_t pastFull_;
  std::mutex mu_;
  size_t all_ = 0;  // guarded by mu_, as the rest below
  bool reserveRefusing_ = false;
  std::unordered_map<AddressSlot::Key, Entry, KeyHash> open_;
};

// One connection as the reserve sees it.
struct ReserveView {
  // When its unfinished head began (steady clock ticks; for the first
  // head, when it was accepted); 0 while it has none: between requests,
  // or with a whole head, its request or answer under way.
  int64_t headSince = 0;
  bool idle = false;       // waiting for its next request (or its first)
  bool ofLargest = false;  // of the source holding most
  // While a read of its body waits for the client, when the body falls
  // behind the minimum rate (steady clock ticks); 0 while none waits: no
  // body, a whole one, or one its handler has not asked for yet.
  int64_t bodyDue = 0;
};

// Which connections the reserve closes to make room, as indexes into
// conns: up to batch of the unfinished heads begun by headsBefore and the
// bodies due by bodiesBefore, those longest past their time first (a head
// that trickles in is never idle, a client sends its head at once, and a
// body that trickles in keeps no minimum rate); only without any unfinished
// head or waiting body, up to batch idle connections of the largest source.
// Heads and bodies within their time are left it, and with them every kept
// connection. One whose request or answer is under way otherwise (a whole
// head, its body in hand or its handler's) is never closed.
inline std::vector<size_t> ReserveVictims(std::span<const ReserveView> conns, int64_t headsBefore,
                                          int64_t bodiesBefore, size_t batch) {
  std::vector<size_t> out;
  // How far past its time each victim is (negative: the further the older).
  std::vector<int64_t> past(conns.size());
  bool unfinished = false;
  for (size_t i = 0; i < conns.size(); i++) {
    const ReserveView& c = conns[i];
    if (c.headSince != 0) {
      past[i] = c.headSince - headsBefore;
    } else if (c.bodyDue != 0) {
      past[i] = c.bodyDue - bodiesBefore;
    } else {
      continue;
    }
    unfinished = true;
    if (past[i] <= 0) out.push_back(i);
  }
  if (!out.empty()) {
    const auto older = [&](size_t a, size_t b) { return past[a] < past[b]; };
    const size_t n = std::min(batch, out.size());
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), older);
    out.resize(n);
    return out;
  }
  if (unfinished) return out;
  for (size_t i = 0; i < conns.size() && out.size() < batch; i++) {
    if (conns[i].idle && conns[i].ofLargest) out.push_back(i);
  }
  return out;
}

inline void AddressSlot::release() {
  if (slots_) slots_->give(key_);
  slots_.reset();
}

}  // namespace halyard::http::internal
