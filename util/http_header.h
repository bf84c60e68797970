// HTTP header maps: names in canonical MIME form ("Content-Type"), each with
// its values in order. The request and response types of the HTTP layer hold
// one; filters, the proxy and the sanitizer work on it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>


namespace halyard::util {

// The canonical form of a header name: upper case at the start and after
// every '-', lower case elsewhere. A name holding a space or any character
// not allowed in a header name is returned unchanged.
std::string CanonicalMIMEHeaderKey(std::string_view name);
// The same form appended to to, which keeps its room between calls.
void AppendCanonicalMIMEHeaderKey(std::string& to, std::string_view name);

namespace detail {

// A table, not a chain of tests: every header operation classifies each
// character of its name, and every cookie's name is checked with it.
enum : uint8_t { kToken = 1, kLower = 2, kUpper = 4 };
inline constexpr std::array<uint8_t, 256> kCharClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) t[static_cast<size_t>(c)] = kToken | kLower;
  for (int c = 'A'; c <= 'Z'; c++) t[static_cast<size_t>(c)] = kToken | kUpper;
  for (int c = '0'; c <= '9'; c++) t[static_cast<size_t>(c)] = kToken;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = kToken;
  return t;
}();

}  // namespace detail

// Whether c may appear in a header name (an HTTP token character).
inline bool IsTokenChar(char c) { return detail::kCharClass[static_cast<unsigned char>(c)] & detail::kToken; }

// s without leading and trailing spaces, tabs, line feeds and carriage
// returns, the white space around header values and their parts. Inline:
// a cookie line is trimmed three times a cookie.
inline std::string_view TrimASCIISpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0;
  size_t e = s.size();
  while (b < e && space(s[b])) b++;
  while (e > b && space(s[e - 1])) e--;
  return s.substr(b, e - b);
}

namespace detail {

// Whether name is its own canonical key: it is canonical already, or it holds
// a character no header name may hold and is kept as it is.
constexpr bool IsOwnKey(std::string_view name) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  bool wordStart = true;
  bool wrongCase = false;
  for (char c : name) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (!lower && !upper && !(c >= '0' && c <= '9') && kMarks.find(c) == std::string_view::npos) return true;
    wrongCase = wrongCase || (wordStart ? lower : upper);
    wordStart = c == '-';
  }
  return !wrongCase;
}

}  // namespace detail

// A header name as the lookups take it. A literal's form is settled when the
// program is compiled: most lookups name a literal, and each would otherwise
// check every character of it at every call.
class HeaderName {
 public:
  template <size_t N>
  consteval HeaderName(const char (&name)[N]) : text_(name, N - 1), ownKey_(detail::IsOwnKey(text_)) {}
  HeaderName(std::string_view name) : text_(name) {}
  HeaderName(const std::string& name) : text_(name) {}

  std::string_view text() const { return text_; }
  // True when the name is known to be its own key; false when unknown.
  bool ownKey() const { return ownKey_; }

 private:
  std::string_view text_;
  bool ownKey_ = false;
};

// The values of one header name, in order and contiguous. A name almost
// always has one value, which is kept inline: an entry then costs no
// allocation for its list. Several values live in a vector. Either form
// moves as a string and three pointers: a header's entries move whenever a
// name is inserted before them.
class HeaderValues {
 public:
  using value_type = std::string;
  using size_type = size_t;
  using iterator = std::string*;
  using const_iterator = const std::string*;
  using reference = std::string&;
  using const_reference = const std::string&;

  HeaderValues() = default;
  HeaderValues(std::initializer_list<std::string> values) : HeaderValues(values.begin(), values.end()) {}
  HeaderValues(const std::vector<std::string>& values) : HeaderValues(values.begin(), values.end()) {}
  template <class It>
  HeaderValues(It first, It last) {
    insert(end(), first, last);
  }
  HeaderValues(const HeaderValues& other) : one_(other.one_), many_(other.many_), inline_(other.inline_) {}
  HeaderValues(HeaderValues&& other) noexcept
      : one_(std::move(other.one_)), many_(std::move(other.many_)), inline_(std::exchange(other.inline_, false)) {}
  HeaderValues& operator=(const HeaderValues& other) {
    if (this != &other) {
      one_ = other.one_;
      many_ = other.many_;
      inline_ = other.inline_;
    }
    return *this;
  }
  HeaderValues& operator=(HeaderValues&& other) noexcept {
    if (this == &other) return *this;
    one_ = std::move(other.one_);
    many_ = std::move(other.many_);
    inline_ = std::exchange(other.inline_, false);
    other.many_.clear();
    return *this;
  }

  std::string* data() { return inline_ ? &one_ : many_.data(); }
  const std::string* data() const { return inline_ ? &one_ : many_.data(); }
  size_t size() const { return inline_ ? 1 : many_.size(); }
  bool empty() const { return size() == 0; }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  std::string& operator[](size_t i) { return data()[i]; }
  const std::string& operator[](size_t i) const { return data()[i]; }
  std::string& front() { return *data(); }
  const std::string& front() const { return *data(); }
  std::string& back() { return data()[size() - 1]; }
  const std::string& back() const { return data()[size() - 1]; }

  void push_back(std::string value) {
    if (!inline_ && many_.empty()) {
      one_ = std::move(value);
      inline_ = true;
      return;
    }
    spill();
    many_.push_back(std::move(value));
  }
  // Appends a copy of value; a lone value is written into the room the
  // inline one kept through clear().
  void push_copy(std::string_view value) {
    if (!inline_ && many_.empty()) {
      // clear and append: assign takes the library's general replace path.
      one_.clear();
      one_.append(value.data(), value.size());
      inline_ = true;
      return;
    }
    spill();
    many_.emplace_back(value);
  }
  // Replaces every value by a copy of value, as clear and push_copy would,
  // in one step: a Set that follows the last answer's names costs no more
  // than writing its value.
  void assign_copy(std::string_view value) {
    many_.clear();
    one_.clear();
    one_.append(value.data(), value.size());
    inline_ = true;
  }
  // Empties the list; the inline value keeps its room.
  void clear() {
    inline_ = false;
    one_.clear();
    many_.clear();
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const size_t at = static_cast<size_t>(first - begin());
    const size_t n = static_cast<size_t>(last - first);
    spill();
    many_.erase(many_.begin() + static_cast<ptrdiff_t>(at), many_.begin() + static_cast<ptrdiff_t>(at + n));
    return many_.data() + at;
  }
  template <class It>
  iterator insert(const_iterator pos, It first, It last) {
    const size_t at = static_cast<size_t>(pos - begin());
    if (first == last) return begin() + at;
    spill();
    many_.insert(many_.begin() + static_cast<ptrdiff_t>(at), first, last);
    return many_.data() + at;
  }
  iterator insert(const_iterator pos, std::string value) {
    const size_t at = static_cast<size_t>(pos - begin());
    spill();
    many_.insert(many_.begin() + static_cast<ptrdiff_t>(at), std::move(value));
    return many_.data() + at;
  }

  friend bool operator==(const HeaderValues& a, const HeaderValues& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const HeaderValues& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Moves the inline value into the list, so that every value is there.
  void spill() {
    if (!inline_) return;
    many_.reserve(2);
    many_.push_back(std::move(one_));
    one_.clear();
    inline_ = false;
  }

  std::string one_;
  std::vector<std::string> many_;
  bool inline_ = false;
};

// A header's entries, each name once, read in the names' byte order. The
// entries stay where they were added and a list of their places keeps the
// order: a name added before others moves four-byte places, not entries, and
// a request's dozen names cost two allocations instead of one node each.
// The interface is the part of an ordered map the callers use; views into
// the values last only until the header is next changed.
class HeaderMap {
 public:
  using key_type = std::string;
  using mapped_type = HeaderValues;
  using value_type = std::pair<std::string, HeaderValues>;
  using size_type = size_t;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = HeaderMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using Owner = std::conditional_t<Const, const HeaderMap, HeaderMap>;

    Iter() = default;
    Iter(Owner* m, size_t at) : m_(m), at_(at) {}
    // A mutable iterator serves where a constant one is asked for.
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& other) : m_(other.m_), at_(other.at_) {}

    reference operator*() const { return m_->entries_[m_->order_[at_]]; }
    pointer operator->() const { return &**this; }
    Iter& operator++() {
      ++at_;
      return *this;
    }
    Iter operator++(int) {
      Iter was = *this;
      ++at_;
      return was;
    }
    Iter& operator--() {
      --at_;
      return *this;
    }
    Iter operator--(int) {
      Iter was = *this;
      --at_;
      return was;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_ && a.m_ == b.m_; }

   private:
    friend class HeaderMap;
    friend class Iter<!Const>;
    Owner* m_ = nullptr;
    size_t at_ = 0;  // the place in the order
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  HeaderMap() = default;
  // Copies hold the live entries only, not the room clear() kept.
  HeaderMap(const HeaderMap& other)
      : entries_(other.entries_.begin(), other.entries_.begin() + static_cast<std::ptrdiff_t>(other.live_)),
        order_(other.order_),
        live_(other.live_),
        lengths_(other.lengths_),
        recording_(false) {}
  HeaderMap& operator=(const HeaderMap& other) {
    if (this != &other) {
      entries_.assign(other.entries_.begin(), other.entries_.begin() + static_cast<std::ptrdiff_t>(other.live_));
      order_ = other.order_;
      live_ = other.live_;
      lengths_ = other.lengths_;
      // The copied entries are not this map's insertions.
      trailLen_ = 0;
      recording_ = false;
    }
    return *this;
  }
  HeaderMap(HeaderMap&& other) noexcept
      : entries_(std::move(other.entries_)),
        order_(std::move(other.order_)),
        live_(std::exchange(other.live_, 0)),
        lengths_(std::exchange(other.lengths_, 0)),
        trail_(std::move(other.trail_)),
        trailLen_(std::exchange(other.trailLen_, 0)),
        recording_(std::exchange(other.recording_, true)) {}
  HeaderMap& operator=(HeaderMap&& other) noexcept {
    if (this != &other) {
      entries_ = std::move(other.entries_);
      order_ = std::move(other.order_);
      live_ = std::exchange(other.live_, 0);
      lengths_ = std::exchange(other.lengths_, 0);
      trail_ = std::move(other.trail_);
      trailLen_ = std::exchange(other.trailLen_, 0);
      recording_ = std::exchange(other.recording_, true);
      other.entries_.clear();
      other.order_.clear();
    }
    return *this;
  }
  // Entries in any order; of names given twice, the first stays.
  HeaderMap(std::initializer_list<value_type> entries) {
    for (const value_type& e : entries) {
      const_iterator at = lower_bound(e.first);
      if (at == end() || at->first != e.first) insertAt(at, e.first) = e.second;
    }
  }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, order_.size()}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, order_.size()}; }
  bool empty() const { return order_.empty(); }
  size_t size() const { return order_.size(); }
  size_t capacity() const { return entries_.capacity(); }
  void reserve(size_t n) {
    entries_.reserve(n);
    order_.reserve(n);
  }
  // Removes every entry, but keeps the room of the lists and of a few
  // entries' texts for the names added next: a connection's header serves
  // one request or answer after another without allocating anew.
  void clear() {
    constexpr size_t kKeptEntries = 24;
    live_ = 0;
    lengths_ = 0;
    order_.clear();
    if (entries_.size() > kKeptEntries) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kKeptEntries), entries_.end());
      trailLen_ = std::min(trailLen_, kKeptEntries);
    }
    recording_ = true;
  }

  iterator lower_bound(std::string_view key) { return {this, lowerPlace(key)}; }
  const_iterator lower_bound(std::string_view key) const { return {this, lowerPlace(key)}; }
  iterator find(std::string_view key) {
    iterator at = lower_bound(key);
    return at != end() && at->first == key ? at : end();
  }
  const_iterator find(std::string_view key) const {
    const_iterator at = lower_bound(key);
    return at != end() && at->first == key ? at : end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // The values of key, added empty when missing.
  HeaderValues& operator[](std::string_view key) {
    iterator at = lower_bound(key);
    if (at != end() && at->first == key) return at->second;
    return insertAt(at, key);
  }
  // The values of key, added as the next insertion of the last fill since
  // clear() added it, when every insertion since clear() repeated that
  // fill's and its next one was key: key is then missing and its place is
  // the one it took then, with no search. Null otherwise.
  HeaderValues* followTrail(std::string_view key) {
    if (live_ >= trailLen_) return nullptr;
    value_type& e = entries_[live_];
    if (e.first.size() != key.size() || !sameBytes(e.first.data(), key.data(), key.size())) return nullptr;
    e.second.clear();
    place(trail_[live_], static_cast<uint32_t>(live_));
    live_++;
    lengths_ |= lengthBit(key.size());
    return &e.second;
  }
  // Adds key, which must be missing, at its place in the order: at, the
  // lower bound of key.
  HeaderValues& insertAt(const_iterator at, std::string_view key) {
    // The insertions since clear() are a trail for the next fill until a
    // removal; one that leaves the last fill's ends what that fill can tell.
    if (recording_ && (live_ >= trailLen_ || entries_[live_].first != key)) {
      if (trail_.size() <= live_) trail_.resize(live_ + 1);
      trail_[live_] = static_cast<uint32_t>(at.at_);
      trailLen_ = live_ + 1;
    }
    if (live_ < entries_.size()) {
      value_type& e = entries_[live_];
      // A kept header is mostly given the same names in the same order as
      // before: the room then holds the name already.
      if (e.first.size() != key.size() || !sameBytes(e.first.data(), key.data(), key.size())) {
        e.first.clear();
        e.first.append(key.data(), key.size());
      }
      e.second.clear();
    } else {
      entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
    }
    const auto slot = static_cast<uint32_t>(live_++);
    lengths_ |= lengthBit(key.size());
    place(at.at_, slot);
    return entries_[slot].second;
  }
  // Removes the entry at; the last added entry takes its slot, and the
  // removed one's room is kept.
  iterator erase(const_iterator at) {
    const uint32_t slot = order_[at.at_];
    // The entries from slot on move: the trail keeps the insertions before.
    trailLen_ = std::min<size_t>(trailLen_, slot);
    recording_ = false;
    order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(at.at_));
    const auto last = static_cast<uint32_t>(live_ - 1);
    if (slot != last) {
      std::swap(entries_[slot], entries_[last]);
      *std::find(order_.begin(), order_.end(), last) = slot;
    }
    live_--;
    return {this, at.at_};
  }
  // Removes e, a live entry of this map (as findEntry gave it).
  void eraseEntry(const value_type* e) {
    const auto slot = static_cast<uint32_t>(e - entries_.data());
    const auto place = std::find(order_.begin(), order_.end(), slot) - order_.begin();
    erase(const_iterator{this, static_cast<size_t>(place)});
  }

  // The entry of key, or null. A head holds a dozen names or so and most
  // lookups ask for one it lacks: a scan of the entries as they were added,
  // comparing lengths first and then words in place, settles them without
  // the order's indirection or a call to memcmp.
  const value_type* findEntry(std::string_view key) const {
    // No name of this length: most lookups end here.
    if ((lengths_ & lengthBit(key.size())) == 0) return nullptr;
    constexpr size_t kScanned = 16;
    if (live_ > kScanned) {
      const_iterator at = find(key);
      return at == end() ? nullptr : &*at;
    }
    for (size_t i = 0; i < live_; i++) {
      const value_type& e = entries_[i];
      if (e.first.size() == key.size() && sameBytes(e.first.data(), key.data(), key.size())) return &e;
    }
    return nullptr;
  }
  value_type* findEntry(std::string_view key) {
    return const_cast<value_type*>(std::as_const(*this).findEntry(key));
  }
  // For a caller that fills emptied maps with the same names again (see
  // FieldShape): the live entries' slots in name order, the lengths seen,
  // and an entry's slot, name and values.
  std::span<const uint32_t> order() const { return order_; }
  uint64_t lengths() const { return lengths_; }
  size_t slotOf(const value_type& e) const { return static_cast<size_t>(&e - entries_.data()); }
  const std::string& nameAt(size_t slot) const { return entries_[slot].first; }
  HeaderValues& valuesAt(size_t slot) { return entries_[slot].second; }
  // On an emptied map: the first names.size() entries live again, their
  // values emptied, in the given order and with the given lengths, when
  // each slot's kept room still holds its name of names, as the same
  // insertions would leave them; false, the map left empty, otherwise.
  bool refill(std::span<const std::string> names, std::span<const uint32_t> order, uint64_t lengths) {
    if (live_ != 0 || names.size() > entries_.size() || order.size() != names.size()) return false;
    for (size_t i = 0; i < names.size(); i++) {
      const std::string& kept = entries_[i].first;
      if (kept.size() != names[i].size() || !sameBytes(kept.data(), names[i].data(), kept.size())) return false;
    }
    for (size_t i = 0; i < names.size(); i++) entries_[i].second.clear();
    order_.assign(order.begin(), order.end());
    live_ = names.size();
    lengths_ = lengths;
    // Entries made live at once are no trail of insertions.
    trailLen_ = 0;
    recording_ = false;
    return true;
  }
  // False when no name of n bytes was added since the last clear: a name
  // of that length in any case is then missing, its canonical form
  // included, which is as long.
  bool mayHoldLength(size_t n) const { return (lengths_ & lengthBit(n)) != 0; }

  friend bool operator==(const HeaderMap& a, const HeaderMap& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // a < b in byte order. Names differ within their first few bytes, and
  // a loop there is cheaper than a call to memcmp at every step of a search.
  static bool nameLess(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }
  // Whether the n bytes at a and b are equal; overlapping loads cover a
  // length that is not a multiple of the word.
  static bool sameBytes(const char* a, const char* b, size_t n) {
    auto word = [](const char* p) {
      uint64_t w;
      std::memcpy(&w, p, sizeof w);
      return w;
    };
    auto half = [](const char* p) {
      uint32_t w;
      std::memcpy(&w, p, sizeof w);
      return w;
    };
    if (n >= 8) {
      size_t i = 0;
      for (; i + 8 < n; i += 8) {
        if (word(a + i) != word(b + i)) return false;
      }
      return word(a + n - 8) == word(b + n - 8);
    }
    if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
    for (size_t i = 0; i < n; i++) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  // Puts slot at place at of the order. A head's dozen places move by
  // hand, one carried along: a plain loop of copies is made a call to
  // memmove.
  void place(size_t at, uint32_t slot) {
    uint32_t carry = slot;
    uint32_t* const places = order_.data();
    const size_t n = order_.size();
    for (size_t i = at; i < n; i++) {
      const uint32_t next = places[i];
      places[i] = carry;
      carry = next;
    }
    order_.push_back(carry);
  }

  // The bit of lengths_ that names of n bytes set; all longer names share
  // the last.
  static uint64_t lengthBit(size_t n) { return uint64_t{1} << std::min<size_t>(n, 63); }

  size_t lowerPlace(std::string_view key) const {
    const auto at = std::lower_bound(order_.begin(), order_.end(), key, [this](uint32_t slot, std::string_view k) {
      return nameLess(entries_[slot].first, k);
    });
    return static_cast<size_t>(at - order_.begin());
  }

  // In the order they were added; those past live_ are emptied entries
  // whose texts keep their room for the next names.
  std::vector<value_type> entries_;
  std::vector<uint32_t> order_;  // the live entries' places by name
  size_t live_ = 0;
  // A bit for each length of a name added since the last clear (those
  // removed since included).
  uint64_t lengths_ = 0;
  // The place in the order that each insertion since the last clear took,
  // the first trailLen_ of them a trail the next fill may follow: the kept
  // room of entry i holds the name that insertion i added. While the fill
  // since clear() repeats the trail, live_ < trailLen_ or it has reached
  // the trail's end; any other insertion or a removal cuts the trail to
  // the live entries. recording_: no entry was removed since clear(), so
  // the insertions are a trail.
  std::vector<uint32_t> trail_;
  size_t trailLen_ = 0;
  bool recording_ = true;
};

class Header {
 public:
  using Map = HeaderMap;

  Header() = default;
  // Entries are stored under their names exactly as given, as a header map
  // literal would be; use Add or Set to canonicalise.
  Header(std::initializer_list<Map::value_type> entries) : map_(entries) {}

  // Appends value to the values of the canonical form of name. A copied
  // value (a text, a literal) goes into room the header kept from an
  // earlier entry where it can.
  void Add(HeaderName name, std::string&& value);
  void Add(HeaderName name, const std::string& value) { AddCopy(name, value); }
  // Up to the first NUL: a filled buffer binds here as well as a literal.
  template <size_t N>
  void Add(HeaderName name, const char (&value)[N]) {
    AddCopy(name, std::string_view(value));
  }
  void AddCopy(HeaderName name, std::string_view value) {
    if (name.ownKey()) return slot(name.text()).push_copy(value);
    addCopySlow(name, value);
  }
  // Replaces all values of name by value, copied as Add copies it.
  void Set(HeaderName name, std::string&& value) {
    if (name.ownKey()) return setIn(slot(name.text()), std::move(value));
    setSlow(name, std::move(value));
  }
  void Set(HeaderName name, const std::string& value) { SetCopy(name, value); }
  template <size_t N>
  void Set(HeaderName name, const char (&value)[N]) {
    SetCopy(name, std::string_view(value));
  }
  void SetCopy(HeaderName name, std::string_view value) {
    if (name.ownKey()) return setIn(slot(name.text()), value);
    setCopySlow(name, value);
  }
  // Removes every entry; the room of the texts is kept for those added
  // next (see HeaderMap::clear).
  void Clear() { map_.clear(); }
  // The first value of name, or "" when there is none. Names stored in a
  // non-canonical form are not found by Get, Values, Has or Del.
  std::string Get(HeaderName name) const;
  // All values of name in order; empty when there are none. The span is
  // valid until the header is next changed.
  std::span<const std::string> Values(HeaderName name) const {
    if (!name.ownKey()) return valuesSlow(name);
    const auto* found = map_.findEntry(name.text());
    if (found == nullptr) return {};
    return found->second;
  }
  bool Has(HeaderName name) const {
    if (!name.ownKey()) return hasSlow(name);
    return map_.findEntry(name.text()) != nullptr;
  }
  // Removes name and all its values.
  void Del(HeaderName name) {
    // Most removals name a header the message lacks: the length check or
    // the scan settles them here, and an entry it finds goes at once.
    if (name.ownKey()) {
      if (const auto* found = map_.findEntry(name.text())) map_.eraseEntry(found);
      return;
    }
    delSlow(name);
  }
  // An independent copy, values included.
  Header Clone() const { return *this; }

  // The entries as stored, for iteration and for names kept as received.
  const Map& map() const { return map_; }
  Map& map() { return map_; }
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  // The values of key, a canonical name, added empty when missing.
  HeaderValues& slot(std::string_view key);
  static void setIn(HeaderValues& values, std::string_view value) { values.assign_copy(value); }
  static void setIn(HeaderValues& values, std::string&& value) {
    values.clear();
    values.push_back(std::move(value));
  }
  // The operations for a name whose canonical form is still to be found.
  void addCopySlow(HeaderName name, std::string_view value);
  void setCopySlow(HeaderName name, std::string_view value);
  void setSlow(HeaderName name, std::string&& value);
  void delSlow(HeaderName name);
  std::span<const std::string> valuesSlow(HeaderName name) const;
  bool hasSlow(HeaderName name) const;

  Map map_;
};

// How a list of fields last filled a header, for a connection whose client
// sends the same field names request after request: the same names, byte
// for byte and in the same order, fill the emptied header again without
// putting them into canonical form or searching for their places, into the
// room its last fill kept, when that room still holds those names. The
// header is then what adding each field would have made it.
class FieldShape {
 public:
  // Empties h and adds each field (name and value members) as AddCopy adds
  // it; true when the last fill's shape served.
  template <class Field>
  bool Fill(Header& h, std::span<const Field> fields) {
    h.Clear();
    if (same(fields) && h.map().refill(names_, order_, lengths_)) {
      for (size_t i = 0; i < fields.size(); i++) h.map().valuesAt(slots_[i]).push_copy(fields[i].value);
      return true;
    }
    for (const Field& f : fields) h.AddCopy(f.name, f.value);
    record(h, fields);
    return false;
  }

 private:
  template <class Field>
  bool same(std::span<const Field> fields) const {
    if (fields.empty() || fields.size() != ends_.size()) return false;
    size_t at = 0;
    for (size_t i = 0; i < fields.size(); i++) {
      const std::string_view name = fields[i].name;
      if (ends_[i] - at != name.size() || std::memcmp(raw_.data() + at, name.data(), name.size()) != 0) return false;
      at = ends_[i];
    }
    return true;
  }
  template <class Field>
  void record(const Header& h, std::span<const Field> fields) {
    raw_.clear();
    ends_.clear();
    slots_.clear();
    const HeaderMap& m = h.map();
    for (const Field& f : fields) {
      raw_.append(f.name.data(), f.name.size());
      ends_.push_back(raw_.size());
      const auto* e = m.findEntry(CanonicalMIMEHeaderKey(f.name));
      if (e == nullptr) {
        // Not where adding it put it: no shape to repeat.
        ends_.clear();
        return;
      }
      slots_.push_back(static_cast<uint32_t>(m.slotOf(*e)));
    }
    names_.resize(m.size());
    for (size_t i = 0; i < m.size(); i++) names_[i] = m.nameAt(i);
    order_.assign(m.order().begin(), m.order().end());
    lengths_ = m.lengths();
  }

  // The fields' names as they came, end to end, and where each ends.
  std::string raw_;
  std::vector<size_t> ends_;
  // Each field's entry, the entries' names by slot, their order.
  std::vector<uint32_t> slots_;
  std::vector<std::string> names_;
  std::vector<uint32_t> order_;
  uint64_t lengths_ = 0;
};

// A new header with every name of in put into canonical form; the values of
// names that canonicalise alike are appended in map order.
Header CopyHeaders(const Header& in);

// Removes the hop-by-hop headers: every header that a "Connection" value
// names, then the nine standard ones ("Connection", "Keep-Alive", ...).
void RemoveHopHeaders(Header& header);

}  // namespace halyard::util
