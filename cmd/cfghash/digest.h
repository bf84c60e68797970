// The configuration digest of cfghash: configuration files read as INI
// tokens into section.name -> values, credentials hidden, merged in order
// and written as JSON for the diagnostic archive.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::cfghash {

using Map = std::map<std::string, std::vector<std::string>>;

// One file's settings: every non-empty value under "Section.name", one
// pair of surrounding quotes removed, subsections folded into their
// section, values outside a section body ignored.
Map parseSettings(std::string_view text);

// Keys containing password, secret, key, token or url, or ending in id
// (any case), map to ["REDACTED"].
Map redact(const Map& settings);

// Each readable file parsed and redacted, later files replacing a key's
// whole list; a file that cannot be read is reported through report and
// skipped.
Map loadAndMergeSettings(const std::vector<std::string>& paths, const std::function<void(std::string)>& report);

// The JSON object with sorted keys, compact or with four-blank indents,
// followed by a line break.
std::string settingsJSON(const Map& settings, bool pretty);

}  // namespace halyard::cfghash
