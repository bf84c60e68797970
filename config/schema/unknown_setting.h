// A section or key an INI file names that the record has no field for,
// handed from the reader to strict loading and to the removed-settings check
// as values, so that nobody has to read the warning text back.
#pragma once

#include <optional>
#include <string>

namespace halyard::config {

// A place in a file the record has no field for, as the reader met it: the
// names spelled as in the file, the subsection and key only where the
// warning names them (a line of an unknown section names the section alone).
struct UnknownSetting {
  std::string Section;
  std::optional<std::string> Subsection;
  std::optional<std::string> Key;

  // "section \"S\"[, subsection \"E\"][, variable \"K\"]".
  std::string Location() const;
  // "can't store data at " and the location.
  std::string Warning() const;
  // "Section.Key", or the section alone; the entry name is never part of it.
  std::string SettingName() const;
  friend bool operator==(const UnknownSetting&, const UnknownSetting&) = default;
};

}  // namespace halyard::config
