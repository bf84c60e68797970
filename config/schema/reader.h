// Applies scanned INI lines to a record through its key table: the two
// rounds (plain sections and templates, then named sections), name matching
// without regard to case or "-"/"_", and the unknown-setting warnings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/key_table.h"
#include "config/unknown_setting.h"
#include "util/errors.h"

namespace halyard::config {

// The reader's list of unknown-setting warnings, returned as an error by
// strict loading: "warning:" or "warnings:", then one warning per line.
class ReaderWarnings : public ErrorDetail {
 public:
  explicit ReaderWarnings(std::vector<UnknownSetting> w) : warnings(std::move(w)) {}
  std::string Message() const override;
  std::vector<UnknownSetting> warnings;
};

// Reads INI text into the record `root` described by `schema`. Fatal
// syntax or conversion errors are returned; unknown sections and keys are
// appended to `unknown` and do not fail.
Status ReadIni(Schema schema, void* root, std::string_view text, std::string_view filename,
               std::vector<UnknownSetting>& unknown);

// Whether a name written in a file matches a field name: case ignored, and
// "-" in the file matching "_" in the field.
bool NameMatches(std::string_view written, std::string_view field);

}  // namespace halyard::config
