// The schema registry: the two schema documents compiled into the program,
// read once when the service is first built. Internal to the SCIM service.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "services/scim/schema_files.h"
#include "util/errors.h"

namespace halyard::services::scim {

// One schema document as the Schemas resource answers it; the attribute
// definitions are kept as the file wrote them.
struct Schema {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string MetaJSON;        // empty when the file has none
  std::string AttributesJSON;  // the "attributes" array
  // {"schemas":[<Schema URN>],"id",...,"meta","attributes"}.
  std::string JSON() const;
};

class SchemaRegistry {
 public:
  // The exact, case-sensitive id.
  std::optional<Schema> Get(std::string_view id) const;
  // In load order.
  const std::vector<Schema>& List() const { return schemas_; }

 private:
  friend Result<SchemaRegistry> NewSchemaRegistry(std::span<const SchemaFile> files);
  std::vector<Schema> schemas_;
  std::map<std::string, size_t, std::less<>> indices_;
};

// The files ending in ".json", in the order given; a file that is not a
// schema object with a text "id" fails.
[[nodiscard]] Result<SchemaRegistry> NewSchemaRegistry(std::span<const SchemaFile> files);

// The process's registry over SchemaFiles(), built on first use; a failure
// stops the program with "failed to initialize schema registry: %v".
const SchemaRegistry& Registry();

}  // namespace halyard::services::scim
