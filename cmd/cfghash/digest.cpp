/*
 * Turns configuration text into a map from "Section.name" to its values and writes that map as
 * JSON. loadAndMergeSettings drives the reading: each file is parsed, then redacted, and only then
 * merged, so plain credentials do not enter the merged map. settingsJSON takes the result and
 * relies on the map's ordering for sorted keys.
 */
#include "cmd/cfghash/digest.h"

#include <re2/re2.h>

#include "config/schema/ini.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/json.h"

namespace halyard::cfghash {
namespace {

using Kind = config::IniToken::Kind;

// Compiled once: every file is matched against the same pattern.
const RE2& sensitiveKey() {
  // The search is partial and only "id" is tied to the end of the key, so "Sec.clientid" matches
  // and "Sec.ThingIDs" does not.
  static const RE2 pattern("(?i)(password|secret|key|token|url|id$)");
  return pattern;
}

}  // namespace

Map parseSettings(std::string_view text) {
  enum class Mode { kOutside, kHeader, kBody };
  Mode mode = Mode::kOutside;
  std::string section;
  std::string name;
  Map out;
  for (const config::IniToken& t : config::ScanIniTokens(text)) {
    switch (t.kind) {
      case Kind::kEOF:
        return out;
      case Kind::kLeftBracket:
        mode = Mode::kHeader;
        break;
      case Kind::kRightBracket:
        mode = Mode::kBody;
        break;
      case Kind::kName:
        if (mode == Mode::kHeader) section = t.literal;
        if (mode == Mode::kBody) name = t.literal;
        break;
      case Kind::kString:
      case Kind::kValue: {
        // The subsection in [Sec "one"] is a string inside the header, so it is dropped here and
        // both [Sec "one"] and [Sec "two"] fill "Sec".
        if (mode != Mode::kBody) break;
        std::string_view v = t.literal;
        // At most one quote goes from each end, so "x" "y" in the file becomes x" "y. A lone quote
        // is emptied by the first step, and the second then finds nothing to remove.
        if (v.starts_with('"')) v.remove_prefix(1);
        if (v.ends_with('"')) v.remove_suffix(1);
        if (!v.empty()) out[section + "." + name].emplace_back(v);
        break;
      }
      default:
        break;
    }
  }
  return out;
}

Map redact(const Map& settings) {
  Map out;
  for (const auto& [key, values] : settings) {
    // The whole list becomes a single entry, which also hides how many values there were.
    out[key] = RE2::PartialMatch(key, sensitiveKey()) ? std::vector<std::string>{"REDACTED"} : values;
  }
  return out;
}

Map loadAndMergeSettings(const std::vector<std::string>& paths, const std::function<void(std::string)>& report) {
  Map merged;
  for (const std::string& path : paths) {
    auto text = util::ReadFile(path);
    if (!text) {
      report(Sprintf("Could not read file: %v", text.error()));
      continue;
    }
    // Assignment replaces the list of an earlier file instead of extending it. The map from redact
    // lives until the loop ends, so its lists can be moved out.
    for (auto& [key, values] : redact(parseSettings(*text))) merged[key] = std::move(values);
  }
  return merged;
}

std::string settingsJSON(const Map& settings, bool pretty) {
  // The general path would put an empty line between the braces when pretty is set.
  if (settings.empty()) return "{}\n";
  const std::string nl = pretty ? "\n" : "";
  const std::string in1 = pretty ? "    " : "";
  const std::string in2 = pretty ? "        " : "";
  std::string out = "{" + nl;
  bool firstKey = true;
  for (const auto& [key, values] : settings) {
    if (!firstKey) out += "," + nl;
    firstKey = false;
    out += in1 + util::JSONQuote(key) + (pretty ? ": [" : ":[") + nl;
    for (size_t i = 0; i < values.size(); i++) {
      out += in2 + util::JSONQuote(values[i]) + (i + 1 < values.size() ? "," : "") + nl;
    }
    out += (values.empty() ? "" : in1) + "]";
  }
  out += nl + "}\n";
  return out;
}

}  // namespace halyard::cfghash
