// Scanner of git-config-style INI text: section headers with optional quoted
// entry names, variables with quoting, escapes and continuation lines. It
// knows nothing of the record; reader.h applies the lines to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::config {

struct IniLine {
  enum class Kind { kSection, kVariable };
  Kind kind;
  std::string section;                   // as written
  std::optional<std::string> subsection;  // the quoted entry name, if any
  std::string name;                      // the variable's name, as written
  std::string value;
  bool blank = false;  // a variable without "="
  int line = 0;
  int column = 0;
};

// One token of the scanner's token level, which reports no errors:
// characters it cannot place come as kIllegal and the scan goes on.
struct IniToken {
  enum class Kind { kEOF, kComment, kName, kString, kValue, kEqual, kLeftBracket, kRightBracket, kEOL, kIllegal };
  Kind kind = Kind::kEOF;
  // Names as written; quoted texts with their quotes and escapes; value
  // texts as written with quotes, escapes and continuation kept and
  // carriage returns dropped.
  std::string literal;
};

// The token stream of the whole text, ending with one kEOF. A value text
// follows every "=".
std::vector<IniToken> ScanIniTokens(std::string_view text);

// Scans the whole text. A syntax error carries the position:
// "<file>:<line>:<column>: expected '='".
Result<std::vector<IniLine>> ScanIni(std::string_view text, std::string_view filename);

}  // namespace halyard::config
