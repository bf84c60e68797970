// The property reader: one pass over the JSON text with the SAX interface,
// so keys are matched in document order (a later key wins, as stored
// schedules expect) and numbers keep their written form for the checks.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "schedule/schedutil/internal/kinds.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::schedule::schedutil::internal {

namespace {

using json = nlohmann::json;

// Names as they stand in the reader's error text, for example "of type []int64". The switch lists
// the enumerators without a default, and the empty string stands after it.
const char* typeName(Property::Type t) {
  switch (t) {
    case Property::Type::Int:
      return "int64";
    case Property::Type::Bool:
      return "bool";
    case Property::Type::IntList:
      return "[]int64";
  }
  return "";
}

// Folds ASCII letters alone; other bytes must be equal as written. So "days" matches "Days", and a
// key of another length fails at once.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Holds the parse position between callbacks: key() picks cur_, and the next value callback writes
// through its dest. A callback that returns false stops the parse. Values are stored as they are
// met, so a text that fails halfway can leave earlier properties already changed.
class Reader {
 public:
  Reader(std::span<const Property> props, bool anyObject) : props_(props), anyObject_(anyObject) {}

  Status Result() const { return err_ ? Status(Unexpected(*err_)) : Status(Ok()); }

  // Null does not fail: a bare null text leaves the properties as they were, and inside a list it
  // counts as zero, so [1,null] reads as 1, 0.
  bool null() {
    if (skipping()) return true;
    if (depth_ == 0) return true;
    if (inList_) {
      list()->push_back(0);
      return true;
    }
    return true;  // a property given as null keeps its value
  }
  bool boolean(bool v) {
    // These tests come before cur_ is read, because cur_ is null at the top level and after a key
    // that names no property.
    if (skipping() || ignoredValue()) return true;
    if (depth_ == 0) return fail("bool");
    if (!inList_ && cur_->type == Property::Type::Bool) {
      *static_cast<bool*>(cur_->dest) = v;
      return true;
    }
    return fail("bool");
  }
  bool number_integer(json::number_integer_t v) { return integer(v, std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) {
    // Checked before the cast, which would turn 9223372036854775808 into a negative number.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      if (skipping() || ignoredValue()) return true;
      return fail("number " + std::to_string(v));
    }
    return integer(static_cast<int64_t>(v), std::to_string(v));
  }
  bool number_float(json::number_float_t, const json::string_t& text) {
    // A number with a fraction or exponent is refused even when its value is whole, such as 1.0 or
    // 1e2.
    if (skipping() || ignoredValue()) return true;
    return fail("number " + text);
  }
  bool string(json::string_t&) {
    if (skipping() || ignoredValue()) return true;
    return fail("string");
  }
  bool binary(json::binary_t&) { return fail("binary"); }
  bool start_object(std::size_t) { return open("object", false); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open("array", true); }
  bool end_array() { return close(); }
  // An exact match against the whole table is tried before the case-blind one, so exact spelling
  // wins wherever the property stands. With no match cur_ stays null and the value is passed over.
  bool key(json::string_t& k) {
    if (skipping()) return true;
    cur_ = nullptr;
    if (anyObject_) return true;
    for (const auto& p : props_) {
      if (p.name == k) {
        cur_ = &p;
        return true;
      }
    }
    for (const auto& p : props_) {
      if (equalFold(p.name, k)) {
        cur_ = &p;
        return true;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // nlohmann's text starts with its own "[json.exception...]" tag.
    std::string what = ex.what();
    auto pos = what.find("] ");
    if (pos != std::string::npos) what = what.substr(pos + 2);
    err_ = Errorf("invalid schedule properties: %s", what);
    return false;
  }

 private:
  // skipBase_ is the depth at which an ignored object or array was opened, or -1 when none is
  // being skipped.
  bool skipping() const { return skipBase_ >= 0; }
  // A value of a key that names no property.
  bool ignoredValue() const { return depth_ == 1 && cur_ == nullptr; }
  std::vector<int64_t>* list() const { return static_cast<std::vector<int64_t>*>(cur_->dest); }

  bool integer(int64_t v, const std::string& text) {
    if (skipping() || ignoredValue()) return true;
    if (depth_ == 0) return fail("number");
    if (inList_) {
      list()->push_back(v);
      return true;
    }
    if (cur_->type == Property::Type::Int) {
      *static_cast<int64_t*>(cur_->dest) = v;
      return true;
    }
    return fail("number " + text);
  }

  // For {"x":{"y":[1]},"N":2} the unknown x sets skipBase_ to 1, and depth_ goes 2, 3, 2, 1; back
  // at 1, close() ends the skip and N is read normally.
  bool open(const char* what, bool array) {
    if (skipping()) {
      depth_++;
      return true;
    }
    if (depth_ == 0) {
      if (array) return fail(what);
      depth_ = 1;
      return true;
    }
    if (ignoredValue()) {
      skipBase_ = depth_;
      depth_++;
      return true;
    }
    if (!inList_ && array && cur_->type == Property::Type::IntList) {
      // Clearing first makes a repeated key replace the earlier list instead of adding to it.
      list()->clear();
      inList_ = true;
      depth_++;
      return true;
    }
    return fail(what);
  }

  bool close() {
    depth_--;
    if (skipping()) {
      if (depth_ == skipBase_) skipBase_ = -1;
      return true;
    }
    if (inList_) {
      inList_ = false;
      cur_ = nullptr;
    }
    return true;
  }

  // Records the error and returns false, so a callback can return its result directly to end the
  // parse.
  bool fail(const std::string& what) {
    if (depth_ == 0 || cur_ == nullptr) {
      err_ = Errorf("json: cannot unmarshal %s into schedule properties", what);
    } else {
      err_ = Errorf("json: cannot unmarshal %s into schedule property %s of type %s", what, std::string(cur_->name),
                    typeName(cur_->type));
    }
    return false;
  }

  std::span<const Property> props_;
  bool anyObject_;
  const Property* cur_ = nullptr;
  int depth_ = 0;
  bool inList_ = false;
  int skipBase_ = -1;
  std::optional<Error> err_;
};

}  // namespace

Status readProperties(std::string_view text, std::span<const Property> props, bool anyObject) {
  Reader reader(props, anyObject);
  bool ok = json::sax_parse(text.begin(), text.end(), &reader);
  Status s = reader.Result();
  // The reader's own error goes first because it names the cause; the general message covers a
  // failed parse that recorded none.
  if (!s) return s;
  if (!ok) return Unexpected(errors::New("invalid schedule properties"));
  return Ok();
}

}  // namespace halyard::schedule::schedutil::internal
