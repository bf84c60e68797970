/*
 * Binds named flags to caller-owned variables, parses command-line arguments into them and renders
 * the usage listing. Each registration ends in Var, which stores a Value holder together with the
 * text of its default. Parse then has parseOne take flags off the front of a copy of the arguments
 * until it meets something that is not a flag, and the remainder becomes Args(). The holders here
 * keep raw pointers, so the variables must stay alive while the set still parses or registers
 * through them. Values set before a failing argument stay set.
 */
#include "flag/flag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "util/fmt.h"

namespace halyard::flag {

const Error ErrHelp = errors::New("flag: help requested");

namespace {

const Error errParse = errors::New("parse error");
const Error errRange = errors::New("value out of range");

class stderrWriter final : public io::Writer {
 public:
  io::IOResult Write(std::string_view p) override {
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from done; a call cut short by a
    // signal (EINTR) is retried, and another error returns the count written so far.
    while (done < p.size()) {
      ssize_t n = ::write(2, p.data() + done, p.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, Errorf("write stderr: %s", std::strerror(errno))};
      }
      done += static_cast<size_t>(n);
    }
    return {done, std::nullopt};
  }
};

class stringValue final : public Value {
 public:
  explicit stringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view t) override {
    *p_ = std::string(t);
    return Ok();
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class boolValue final : public Value {
 public:
  explicit boolValue(bool* p) : p_(p) {}
  Status Set(std::string_view t) override {
    auto b = ParseBool(t);
    if (!b) return Unexpected(errParse);
    *p_ = *b;
    return Ok();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }

 private:
  bool* p_;
};

template <class I>
class intValue final : public Value {
 public:
  explicit intValue(I* p) : p_(p) {}
  Status Set(std::string_view t) override {
    auto v = ParseInt(t);
    if (!v) return Unexpected(v.error());
    // The text is parsed as 64 bits first: with a 32-bit int, 3000000000 parses but is refused
    // here, before the cast could change its value.
    if (*v < std::numeric_limits<I>::min() || *v > std::numeric_limits<I>::max()) return Unexpected(errRange);
    *p_ = static_cast<I>(*v);
    return Ok();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return "int"; }

 private:
  I* p_;
};

class floatValue final : public Value {
 public:
  explicit floatValue(double* p) : p_(p) {}
  Status Set(std::string_view t) override {
    std::string s(t);
    if (s.empty()) return Unexpected(errParse);
    char* end = nullptr;
    // strtod sets errno on a range failure but does not clear it on success, so an old ERANGE
    // would make a good number fail.
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    // end marks where strtod stopped: for 1.5x it points at the x, and for text without a number
    // it stays at the start.
    if (*end != '\0' || end == s.c_str()) return Unexpected(errParse);
    if (errno == ERANGE) return Unexpected(errRange);
    *p_ = d;
    return Ok();
  }
  std::string String() const override { return FormatFloat(*p_, 'g', -1); }
  std::string TypeName() const override { return "float"; }

 private:
  double* p_;
};

class listValue final : public Value {
 public:
  explicit listValue(std::vector<std::string>* p) : p_(p) {}
  Status Set(std::string_view t) override {
    p_->emplace_back(t);
    return Ok();
  }
  std::string String() const override {
    std::string out;
    for (size_t i = 0; i < p_->size(); i++) out += (i ? "," : "") + (*p_)[i];
    return out;
  }
  std::string TypeName() const override { return "value"; }

 private:
  std::vector<std::string>* p_;
};

// A backquoted word in the usage names the flag's argument; it is shown
// without the quotes.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  // Only the first pair of backquotes counts. An unpaired one stays in the text, and the value's
  // TypeName is used.
  std::string usage = f.usage;
  size_t a = usage.find('`');
  if (a != std::string::npos) {
    size_t b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      usage = usage.substr(0, a) + name + usage.substr(b + 1);
      return {name, usage};
    }
  }
  return {f.value->TypeName(), usage};
}

// Goes by the default's text: "false" is hidden only for a switch, so a text flag whose default is
// the word false still shows it.
bool isZeroDefault(const Flag& f) {
  const std::string& d = f.defValue;
  if (d.empty()) return true;
  if (f.value->IsBoolFlag() && d == "false") return true;
  if (d == "0" || d == "0s" || d == "[]") return true;
  return false;
}

}  // namespace

Result<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return Unexpected(Errorf("strconv.ParseBool: parsing %q: invalid syntax", std::string(t)));
}

Result<int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone 0 is too short for this branch and stays decimal; 010 loses its leading 0 and is read
  // as octal 10, which is 8.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  if (s.empty() && !(prefixed && base == 8)) return Unexpected(errParse);
  uint64_t v = 0;
  bool lastUnderscore = true;
  for (char c : s) {
    if (c == '_' && prefixed) {
      if (lastUnderscore) return Unexpected(errParse);
      lastUnderscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return Unexpected(errParse);
    }
    // Letters became 10 to 35 above whatever the base, so this one test refuses both the 8 in 08
    // and the g in 0xg.
    if (d >= base) return Unexpected(errParse);
    lastUnderscore = false;
    // Tests v * base + d against the 64-bit maximum without computing it, as the product could
    // wrap. In base 10, v = 1844674407370955161 still takes a 5 but not a 6.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return Unexpected(errRange);
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (!s.empty() && lastUnderscore) return Unexpected(errParse);
  constexpr uint64_t kLimit = static_cast<uint64_t>(1) << 63;
  if (neg) {
    if (v > kLimit) return Unexpected(errRange);
    // Negated as unsigned, since the magnitude 2^63 has no positive int64_t: ~v + 1 gives 2^63
    // again, which converts to INT64_MIN.
    return static_cast<int64_t>(~v + 1);
  }
  if (v >= kLimit) return Unexpected(errRange);
  return static_cast<int64_t>(v);
}

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), output_(std::make_shared<stderrWriter>()) {}

void FlagSet::Var(std::shared_ptr<Value> value, std::string name, std::string usage) {
  if (flags_.contains(name)) {
    throw std::logic_error(name_ + " flag redefined: " + name);
  }
  // defValue is a snapshot: parsing changes the variable later, but the listing goes on showing
  // this text.
  Flag f{name, std::move(usage), value, value->String()};
  flags_.emplace(std::move(name), std::move(f));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = std::move(def);
  // def has to be in *p before this call, because Var reads the default back through String().
  StringVarKeep(p, std::move(name), std::move(usage));
}
void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  BoolVarKeep(p, std::move(name), std::move(usage));
}
void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  Int64VarKeep(p, std::move(name), std::move(usage));
}
void FlagSet::IntVar(int* p, std::string name, int def, std::string usage) {
  *p = def;
  Var(std::make_shared<intValue<int>>(p), std::move(name), std::move(usage));
}
void FlagSet::Float64Var(double* p, std::string name, double def, std::string usage) {
  *p = def;
  Float64VarKeep(p, std::move(name), std::move(usage));
}
void FlagSet::StringVarKeep(std::string* p, std::string name, std::string usage) {
  Var(std::make_shared<stringValue>(p), std::move(name), std::move(usage));
}
void FlagSet::BoolVarKeep(bool* p, std::string name, std::string usage) {
  Var(std::make_shared<boolValue>(p), std::move(name), std::move(usage));
}
void FlagSet::Int64VarKeep(int64_t* p, std::string name, std::string usage) {
  Var(std::make_shared<intValue<int64_t>>(p), std::move(name), std::move(usage));
}
void FlagSet::Float64VarKeep(double* p, std::string name, std::string usage) {
  Var(std::make_shared<floatValue>(p), std::move(name), std::move(usage));
}
void FlagSet::StringListVar(std::vector<std::string>* p, std::string name, std::string usage) {
  Var(std::make_shared<listValue>(p), std::move(name), std::move(usage));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(std::string(name));
  return it == flags_.end() ? nullptr : &it->second;
}

bool FlagSet::Given(std::string_view name) const { return actual_.contains(std::string(name)); }

std::string FlagSet::UsageText() const {
  if (usage_) return usage_(*this);
  return (name_.empty() ? "Usage:\n" : Sprintf("Usage of %s:\n", name_)) + DefaultsText();
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    auto [typeName, usage] = unquoteUsage(f);
    if (!typeName.empty()) line += " " + typeName;
    // Four characters are the indent, the dash and a one-letter name, as in "  -v"; only then does
    // the usage go on the same line after a tab.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    size_t pos = 0;
    while ((pos = usage.find('\n', pos)) != std::string::npos) {
      usage.replace(pos, 1, "\n    \t");
      // Steps over the six characters just put in; otherwise find would meet the same newline
      // again and the loop would not end.
      pos += 6;
    }
    line += usage;
    if (!isZeroDefault(f)) {
      line += f.value->QuoteDefault() ? Sprintf(" (default %q)", f.defValue) : Sprintf(" (default %v)", f.defValue);
    }
    out += line + "\n";
  }
  return out;
}

Error FlagSet::failf(std::string message) {
  Error err = errors::New(message);
  (void)output_->Write(message + "\n" + UsageText());
  return err;
}

// Takes one flag, with its value, off the front of rest. True means go on, false means the flags
// have ended, and an error stops Parse.
Result<bool> FlagSet::parseOne(std::vector<std::string>& rest) {
  if (rest.empty()) return false;
  const std::string s = rest.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes++;
    if (s.size() == 2) {  // "--" ends the flags
      rest.erase(rest.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Reached by ---x, whose name would be -x, and by -=x. The argument is still in rest here, so
  // Args() begins with it after this error.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Unexpected(failf(Sprintf("bad flag syntax: %s", s)));
  }
  rest.erase(rest.begin());
  bool hasValue = false;
  std::string value;
  // The first = splits, so -listen=a=b has the value a=b. hasValue is kept apart from value
  // because -listen= gives an empty one.
  size_t eq = name.find('=');
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      (void)output_->Write(UsageText());
      return Unexpected(ErrHelp);
    }
    return Unexpected(failf(Sprintf("flag provided but not defined: -%s", name)));
  }
  Flag& f = it->second;
  if (f.value->IsBoolFlag()) {
    if (hasValue) {
      Status st = f.value->Set(value);
      if (!st) return Unexpected(failf(Sprintf("invalid boolean value %q for -%s: %v", value, name, st.error())));
    } else {
      Status st = f.value->Set("true");
      if (!st) return Unexpected(failf(Sprintf("invalid boolean flag %s: %v", name, st.error())));
    }
  } else {
    // The next argument is taken whatever it looks like: in -listen -x, the value is -x.
    if (!hasValue && !rest.empty()) {
      hasValue = true;
      value = rest.front();
      rest.erase(rest.begin());
    }
    if (!hasValue) return Unexpected(failf(Sprintf("flag needs an argument: -%s", name)));
    Status st = f.value->Set(value);
    if (!st) return Unexpected(failf(Sprintf("invalid value %q for flag -%s: %v", value, name, st.error())));
  }
  // Reached only after Set succeeded, so Given() stays false for a flag whose one value was
  // refused.
  actual_[name] = true;
  return true;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  std::vector<std::string> rest = args;
  while (true) {
    auto more = parseOne(rest);
    if (!more) {
      if (handling_ == ErrorHandling::kExitOnError) {
        // Help that was asked for exits with 0, other errors with 2; under kExitOnError the caller
        // does not see an error returned.
        std::exit(errors::Is(more.error(), ErrHelp) ? 0 : 2);
      }
      args_ = rest;
      return Unexpected(more.error());
    }
    if (!*more) break;
  }
  args_ = rest;
  return Ok();
}

}  // namespace halyard::flag
