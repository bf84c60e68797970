/*
 * Turns values into the texts that GenerateDiff compares and builds the log fields it returns.
 * FieldText sends GUIDs to their own two functions and other column values, once in SQL form, to
 * ValueText. A field counts as changed when its two texts differ, and a scrubbed one never reaches
 * appendDiffLogFields.
 */
#include "auditing/diff.h"

#include <algorithm>
#include <cctype>

#include "util/timefmt.h"

namespace halyard::auditing::internal {

std::string ValueText(const store::SqlValue& v) {
  using K = store::SqlValue::Kind;
  switch (v.kind()) {
    case K::Null:
      return "<nil>";
    case K::Int:
      return std::to_string(v.AsInt());
    case K::Float:
      return FormatFloat(v.AsFloat());
    case K::Bool:
      return v.AsBool() ? "true" : "false";
    case K::Text:
      return v.AsText();
    case K::Blob: {
      std::string out = "[";
      for (size_t i = 0; i < v.AsText().size(); i++) {
        if (i > 0) out += " ";
        // The cast keeps bytes above 127 positive where char is signed: the bytes 0x01 0xFF give
        // "[1 255]", not "[1 -1]".
        out += std::to_string(static_cast<unsigned char>(v.AsText()[i]));
      }
      return out + "]";
    }
    case K::Time:
      return util::FormatTime(v.AsTime(), "2006-01-02 15:04:05.999999999 -0700 MST", true);
    case K::List: {
      std::string out = "[";
      for (size_t i = 0; i < v.AsList().size(); i++) {
        if (i > 0) out += " ";
        // Elements come back through this function, so lists may nest and a null element prints as
        // "<nil>".
        out += ValueText(v.AsList()[i]);
      }
      return out + "]";
    }
  }
  return v.String();
}

std::string GuidText(const store::GUID& g) { return g.String(); }

std::string NullGuidText(const store::NullGUID& g) { return g.Valid ? g.GUID.String() : "<nil>"; }

bool fieldIsScrubbed(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos;
}

zqlog::Fields appendDiffLogFields(const zqlog::Fields& fields, const std::string& name, const std::string& before,
                                  const std::string& after) {
  // Works on a copy, so the caller has to assign the result back, as GenerateDiff does.
  zqlog::Fields out = fields;
  out["previous_" + name] = Value(before);
  out["new_" + name] = Value(after);
  return out;
}

}  // namespace halyard::auditing::internal
