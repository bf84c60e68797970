// The schema documents compiled into the program from schemas/.
#pragma once

#include <string_view>
#include <vector>

namespace halyard::services::scim {

struct SchemaFile {
  std::string_view name;  // the file's name, e.g. "user-schema.json"
  std::string_view text;
};

// In ascending order of name.
const std::vector<SchemaFile>& SchemaFiles();

}  // namespace halyard::services::scim
