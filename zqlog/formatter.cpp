/*
 * Turns a log entry into one newline-terminated line, either as key=value text or as a JSON
 * object. Both formatters print time in UTC with milliseconds and reserve the keys time, level and
 * msg, renaming fields that use them. Each first checks whether such a clash exists: without one
 * it walks the already sorted fields directly, and with one it builds a second sorted map under
 * the new names. Text formatting handles any value through its string form, whereas JSON
 * formatting can fail on a value and then returns an error instead of a line.
 */
#include "zqlog/formatter.h"

#include "util/fmt.h"
#include "util/json.h"

namespace halyard::zqlog {

namespace {

// Fields that would collide with the fixed keys move aside, as log readers
// expect the fixed keys to mean one thing only.
std::string fieldKey(const std::string& name) {
  if (name == "time" || name == "msg" || name == "level") return "fields." + name;
  return name;
}

// Null counts as no clash. A true result therefore also means that fields is non-null, which the
// renaming paths rely on when they dereference it.
bool hasFixedKey(const Fields* fields) {
  if (fields == nullptr) return false;
  for (const auto& [k, v] : *fields) {
    if (k == "time" || k == "msg" || k == "level") return true;
  }
  return false;
}

bool needsQuoting(std::string_view text) {
  // Bytes are read as unsigned, so those of a multi-byte UTF-8 character fall outside the ranges
  // and cause quoting. Empty text needs none.
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// Most quoted values are plain printable ASCII: quoting them is wrapping.
bool plainPrintable(std::string_view text) {
  for (unsigned char c : text) {
    // Quotes, backslashes, control characters and non-ASCII bytes rule out simple wrapping and
    // leave the text to GoQuote.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// Three outcomes: queue stays bare, step 3 is wrapped in quotes, and text containing a quote or
// newline is escaped by GoQuote.
void appendTextValue(std::string& out, std::string_view text) {
  if (!needsQuoting(text)) {
    out += text;
  } else if (plainPrintable(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += GoQuote(text);
  }
}

void appendPair(std::string& out, std::string_view key, std::string_view text) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  appendTextValue(out, text);
}

std::string valueText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      return v.AsString();
    case Value::Kind::Error:
      return v.AsError().Message();
    case Value::Kind::Int:
      // Character values are integers too, but they leave the switch and take the general String()
      // form below.
      if (!v.IsChar()) return std::to_string(v.AsInt());
      break;
    case Value::Kind::Uint:
      return std::to_string(v.AsUint());
    default:
      break;
  }
  return v.String();
}

// --- JSON with the conventions log collectors already parse: HTML-sensitive
// characters escaped, keys sorted, durations as nanoseconds.

void appendJSONString(std::string& out, std::string_view s) { util::AppendJSONString(out, s, true); }

// Non-finite numbers are rejected, so a NaN field makes the JSON formatter fail.
Status appendJSONValue(std::string& out, const Value& v) {
  return util::AppendValueJSON(out, v, util::JSONOptions{.escapeHTML = true, .rejectNonFinite = true});
}

}  // namespace

namespace {
// Fills the buffer from the right, which pads with zeros: 42 at width 3 gives 042. Expects a
// non-negative value and a width of at most 8; digits beyond the width are cut off at the front.
void appendDigits(std::string& out, long v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; i--) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

void appendTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day non-negative for times before 1970 as
  // well. 1709647629042 ms gives 2024-03-05T14:07:09.042Z.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{ms - day};
  appendDigits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  appendDigits(out, hms.hours().count(), 2);
  out += ':';
  appendDigits(out, hms.minutes().count(), 2);
  out += ':';
  appendDigits(out, hms.seconds().count(), 2);
  out += '.';
  appendDigits(out, hms.subseconds().count(), 3);
  out += 'Z';
}
}  // namespace

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  std::string out;
  appendTimestamp(out, t);
  return out;
}

Result<std::string> UTCTextFormatter::Format(const Entry& entry) const {
  std::string out;
  out.reserve(128);
  out += "time=\"";
  appendTimestamp(out, entry.time);
  out += '"';
  appendPair(out, "level", LevelWord(entry.level));
  // An empty message leaves out the msg key altogether, unlike in JSON, where it is written as an
  // empty string.
  if (!entry.message.empty()) appendPair(out, "msg", entry.message);
  if (entry.fields != nullptr && !entry.fields->empty()) {
    if (!hasFixedKey(entry.fields)) {
      for (const auto& [k, v] : *entry.fields) appendPair(out, k, valueText(v));
    } else {
      std::map<std::string, const Value*> renamed;
      // Renaming changes the sort position: time becomes fields.time and moves ahead of job. If a
      // field named fields.time already exists, it comes first in the walk and emplace keeps it,
      // dropping the renamed one.
      for (const auto& [k, v] : *entry.fields) renamed.emplace(fieldKey(k), &v);
      for (const auto& [k, v] : renamed) appendPair(out, k, valueText(*v));
    }
  }
  out += '\n';
  return out;
}

Result<std::string> UTCJSONFormatter::Format(const Entry& entry) const {
  std::string out;
  out.reserve(128);
  out += '{';
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, k);
    out += ':';
  };
  // An error abandons the whole line; the partly filled string is never returned.
  auto field = [&](std::string_view k, const Value& v) -> Status {
    key(k);
    if (auto st = appendJSONValue(out, v); !st) {
      return Unexpected(Errorf("failed to marshal fields to JSON, %w", st.error()));
    }
    return {};
  };

  if (!hasFixedKey(entry.fields)) {
    // The fixed keys go in at their sorted places among the fields.
    int fixed = 0;
    auto fixedBefore = [&](const std::string* next) {
      // These are separate ifs, not a chain of else, because several fixed keys may be due before
      // one field. With fields job and task, job is written first, then level and msg ahead of
      // task, and time at the end.
      if (fixed == 0 && (next == nullptr || "level" < *next)) {
        key("level");
        appendJSONString(out, LevelWord(entry.level));
        fixed = 1;
      }
      if (fixed == 1 && (next == nullptr || "msg" < *next)) {
        key("msg");
        appendJSONString(out, entry.message);
        fixed = 2;
      }
      if (fixed == 2 && (next == nullptr || "time" < *next)) {
        key("time");
        out += '"';
        appendTimestamp(out, entry.time);
        out += '"';
        fixed = 3;
      }
    };
    if (entry.fields != nullptr) {
      for (const auto& [k, v] : *entry.fields) {
        fixedBefore(&k);
        if (auto st = field(k, v); !st) return Unexpected(st.error());
      }
    }
    // Null stands for the end of the fields and writes the fixed keys still outstanding; for an
    // entry without fields that is all three.
    fixedBefore(nullptr);
    out += "}\n";
    return out;
  }

  std::map<std::string, const Value*> keys;
  for (const auto& [k, v] : *entry.fields) keys.emplace(fieldKey(k), &v);
  // The map stores pointers, so these three values must live until the loop below has finished.
  const Value level(LevelWord(entry.level));
  const Value msg(entry.message);
  const Value time(FormatTimestamp(entry.time));
  // No field can occupy these keys any more, since fieldKey has moved such names aside.
  keys["level"] = &level;
  keys["msg"] = &msg;
  keys["time"] = &time;
  for (const auto& [k, v] : keys) {
    if (auto st = field(k, *v); !st) return Unexpected(st.error());
  }
  out += "}\n";
  return out;
}

std::shared_ptr<UTCTextFormatter> NewUTCTextFormatter() { return std::make_shared<UTCTextFormatter>(); }
std::shared_ptr<UTCJSONFormatter> NewUTCJSONFormatter() { return std::make_shared<UTCJSONFormatter>(); }

std::shared_ptr<Formatter> getFormatter(const OutputFormat& format) {
  // Any format other than FormatJSON yields text.
  if (format.String() == FormatJSON) return NewUTCJSONFormatter();
  return NewUTCTextFormatter();
}

}  // namespace halyard::zqlog
