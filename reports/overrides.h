// The parameter overrides of each report variant, kept on local disk: one
// directory per variant (named by its numeric id) under the variant-overrides
// directory, holding an R data file, its JSON twin, the parameter values and
// a version counter. Renders export them into a process's output directory
// and the configuration process imports what its application saved there.
// Nothing else knows the file layout.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "util/errors.h"
#include "util/io.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::reports {

// "only rds overrides exist" and "only json overrides exist": half of the
// rds/json pair is stored, or asked to be.
extern const Error ErrOnlyRDSOverrides;
extern const Error ErrOnlyJSONOverrides;

// The five file names, in a variant directory or a process directory.
inline constexpr std::string_view kOverridesSavedFile = ".overrides.saved";
inline constexpr std::string_view kOverridesRDSFile = ".overrides.rds";
inline constexpr std::string_view kOverridesJSONFile = ".overrides.json";
inline constexpr std::string_view kOverridesVersionFile = ".version.json";
inline constexpr std::string_view kParamsJSONFile = ".hlx.parameters.json";

struct Overrides {
  // The variant id in decimal.
  std::string Id;
  // Opaque bytes.
  std::string RDS;
  std::string JSON;
  int64_t Version = 0;
  std::string ParamsJSON;

  // The rds/json pair both present, or parameter values.
  bool HasContent() const { return (!RDS.empty() && !JSON.empty()) || !ParamsJSON.empty(); }
};

// What the variant remover needs of the manager.
class overridesClearer {
 public:
  virtual ~overridesClearer() = default;
  [[nodiscard]] virtual Status Clear(const std::string& id) const = 0;
};

// A small value: copies share nothing but the directory. Set, Copy and
// Import of one variant are serialised, within the process by a lock per
// id and across processes by a lock file in the variant directory; each
// content file and the version are replaced by a rename, the version last,
// so a failed write never leaves half a pair or a truncated file behind.
class OverridesManager final : public overridesClearer {
 public:
  OverridesManager(std::string dir, std::shared_ptr<zqlog::Logger> logger);

  const std::string& Dir() const { return dir_; }

  // Makes <dir>/<id> (0700, no parents; an existing one is the system's
  // "file exists") at version 0.
  [[nodiscard]] Result<Overrides> Create(const std::string& id) const;
  // Whether <dir>/<id> exists; failures other than its absence are errors.
  [[nodiscard]] Result<bool> Has(const std::string& id) const;
  // The stored record and whether it has content; a missing directory is
  // its status error. A half pair fails with ErrOnlyRDSOverrides or
  // ErrOnlyJSONOverrides; an empty directory is false with its version.
  [[nodiscard]] Result<std::pair<Overrides, bool>> Get(const std::string& id) const;
  // Stores parameter values alone when given, else the pair (both or
  // neither: neither removes the stored pair), then the version plus one,
  // which is also set on overrides. The variant directory must exist.
  [[nodiscard]] Status Set(Overrides& overrides) const;
  // The source's contents onto the target (created when missing) at the
  // target's version plus one; a source without a directory clears the
  // target.
  [[nodiscard]] Status Copy(const std::string& sourceId, const std::string& targetId) const;
  // Removes <dir>/<id> whole; a missing one is no error.
  [[nodiscard]] Status Clear(const std::string& id) const override;
  // Writes the variant's content files into a process's directory, owned
  // by uid and gid; nothing when it has none. Planted links are replaced,
  // never followed.
  [[nodiscard]] Status Export(const std::string& id, const std::string& directory, uid_t uid, gid_t gid) const;
  // When directory holds the saved marker, stores its content files as the
  // variant's (created when missing) with Set's rules. A link in the place
  // of a file fails and stores nothing.
  [[nodiscard]] Status Import(const std::string& id, const std::string& directory) const;
  // A closer whose Close runs Import(id, directory).
  std::shared_ptr<io::Closer> NewImportCloser(const std::string& id, const std::string& directory) const;

 private:
  std::string variantDir(const std::string& id) const;
  [[nodiscard]] Result<int64_t> readVersion(const std::string& id) const;
  [[nodiscard]] Status writeVersion(const std::string& id, int64_t version) const;
  [[nodiscard]] Result<std::pair<Overrides, bool>> getOrCreate(const std::string& id) const;
  [[nodiscard]] Status setLocked(Overrides& overrides) const;

  std::string dir_;
  std::shared_ptr<zqlog::Logger> logger_;
};

// The process-wide manager the server's web start-up sets; until then one
// over the configured variant-overrides directory.
OverridesManager VariantOverridesManager();
void SetVariantOverridesManager(OverridesManager manager);

}  // namespace halyard::reports
