// HTTP header maps: names in canonical MIME form ("Content-Type"), each with
// its values in order. The request and response types of the HTTP layer hold
// one; filters, the proxy and the sanitizer work on it.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/flat_map.hpp>

namespace halyard::util {

// The canonical form of a header name: upper case at the start and after
// every '-', lower case elsewhere. A name holding a space or any character
// not allowed in a header name is returned unchanged.
std::string CanonicalMIMEHeaderKey(std::string_view name);

// Whether c may appear in a header name (an HTTP token character).
bool IsTokenChar(char c);

// s without leading and trailing spaces, tabs, line feeds and carriage
// returns, the white space around header values and their parts.
std::string_view TrimASCIISpace(std::string_view s);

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

class Header {
 public:
  // Sorted in one array: a request's dozen names cost one allocation instead
  // of one node each, and a lookup walks contiguous memory. Transparent, so
  // that lookups by a name already in canonical form allocate nothing.
  // Inserting a name moves the entries after it: views into the values last
  // only until the header is next changed.
  using Map = boost::container::flat_map<std::string, HeaderValues, std::less<>>;

  Header() = default;
  // Entries are stored under their names exactly as given, as a header map
  // literal would be; use Add or Set to canonicalise.
  Header(std::initializer_list<Map::value_type> entries) : map_(entries) {}

  // Appends value to the values of the canonical form of name.
  void Add(HeaderName name, std::string value);
  // Replaces all values of name by value.
  void Set(HeaderName name, std::string value);
  // The first value of name, or "" when there is none. Names stored in a
  // non-canonical form are not found by Get, Values, Has or Del.
  std::string Get(HeaderName name) const;
  // All values of name in order; empty when there are none. The span is
  // valid until the header is next changed.
  std::span<const std::string> Values(HeaderName name) const;
  bool Has(HeaderName name) const;
  // Removes name and all its values.
  void Del(HeaderName name);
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

  Map map_;
};

// A new header with every name of in put into canonical form; the values of
// names that canonicalise alike are appended in map order.
Header CopyHeaders(const Header& in);

// Removes the hop-by-hop headers: every header that a "Connection" value
// names, then the nine standard ones ("Connection", "Keep-Alive", ...).
void RemoveHopHeaders(Header& header);

}  // namespace halyard::util
