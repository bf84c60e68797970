// Writes a configuration record back out as a configuration file: every
// section and key with its current value, defaults commented out, and
// optionally each setting's documentation. The output loads back.
#pragma once

#include <string>
#include <vector>

#include "config/schema/key_table.h"
#include "util/errors.h"

namespace halyard::config {

struct SampleOptions {
  bool modified = false;  // leave out settings that have their defaults
  bool internal = false;  // include internal sections and settings
  bool document = false;  // documentation after each setting
  // Sections to write by field name; empty writes all; a first name that is
  // empty lists the section names only.
  std::vector<std::string> sections;
};

// What the default test compares against.
struct SampleEnvironment {
  std::string fullDisplayName;  // "Orvane Halyard v..." for the ServerName default
  std::string nodeName;
  std::string workingDir;  // for defaults beginning with "./"
  std::string tmpdir;      // for "$TMPDIR"
};

// The whole text. A default that refers to a setting written later is a
// defect of the catalogue: "{%s} depends on {%s} but it's declared before it".
Result<std::string> WriteCanonical(Schema schema, const void* root, const SampleOptions& options,
                                   const SampleEnvironment& env);

// Splits "modified, document" at commas, dropping blanks (spaces and tabs)
// around pieces.
std::vector<std::string> SplitOptions(std::string_view text);

}  // namespace halyard::config
