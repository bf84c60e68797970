// The example projects shipped with the server, described by one YAML
// manifest beside their directories. The manifest is read afresh on every
// call, so an edit takes effect without a restart.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::examples {

struct Link {
  std::string HRef;
  std::string Text;
};

// One manifest entry. Lists the manifest leaves out stay absent.
struct Example {
  std::string Name;  // the key, and the name of its directory
  std::string Type;
  std::string Title;
  std::string Description;
  std::string Thumbnail;  // relative to the example's directory
  std::optional<std::vector<std::string>> Files;
  std::optional<std::vector<std::string>> Requirements;
  std::optional<std::vector<Link>> Links;
  // The manifest's directory joined with Name; not in the manifest.
  std::string Basedir;
};

class Store {
 public:
  virtual ~Store() = default;
  // The example named exactly name; none is "no example named %q".
  [[nodiscard]] virtual Result<Example> Get(std::string_view name) const = 0;
  // Every example in manifest order; a read or parse failure as it is.
  [[nodiscard]] virtual Result<std::vector<Example>> List() const = 0;
};

// The manifest examples/jumpstart.yml of the installation; nothing is read
// yet.
std::shared_ptr<const Store> NewDefaultStore();
// A store over another manifest (tests).
std::shared_ptr<const Store> NewFileStore(std::string manifestPath);

}  // namespace halyard::examples
