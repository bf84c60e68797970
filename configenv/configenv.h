// Environment overrides of configuration records: PREFIX_SECTION_KEY for
// plain sections and templates, PREFIX_SECTION_<entry>_KEY for entries of
// named sections (entries are created from the section's template).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/schema/key_table.h"
#include "config/schema/unknown_setting.h"
#include "util/errors.h"

namespace halyard::configenv {

using Environment = std::map<std::string, std::string>;

// The environment as a map: entries split at their first "=", entries
// without one skipped, later duplicates winning.
Environment MapFromEnviron(const std::vector<std::string>& entries);
// The process environment as a map.
Environment ProcessEnvironment();

// Reads INI text into the record, then applies the overrides under `prefix`
// from the process environment. Reader warnings are appended to `warnings`.
Status ReadWithEnvInto(config::Schema schema, void* root, std::string_view text, std::string prefix,
                       std::vector<config::UnknownSetting>& warnings);
// The same with a given environment.
Status ReadWithMapInto(config::Schema schema, void* root, std::string_view text, const Environment& env,
                       std::string prefix, std::vector<config::UnknownSetting>& warnings);
// Applies the overrides only. The first conversion error stops the step.
Status SetWithEnvMap(config::Schema schema, void* root, std::string prefix, const Environment& env);

}  // namespace halyard::configenv
