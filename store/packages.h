// The package records of the store: the R and Python packages each bundle
// uses, with Python names in their normalised form, and the searches of the
// package auditing endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "store/executor.h"
#include "store/guid.h"
#include "store/null_types.h"
#include "store/paging/paging.h"
#include "store/storetypes/ids.h"
#include "store/store.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::versioning {
class Specifier;
}

namespace halyard::store {

// "r" or "python".
using PackageLanguage = std::string;
inline constexpr std::string_view PackageLanguageR = "r";
inline constexpr std::string_view PackageLanguagePython = "python";

struct PackageRecord {
  int64_t Id = 0;
  storetypes::BundleId BundleId;
  PackageLanguage Language;
  std::string Name;
  std::string Version;
  NullString Hash;
  static constexpr auto Fields() {
    using R = PackageRecord;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"), util::Column("BundleId", &R::BundleId, "bundle_id", "bundle_id"),
                      util::Column("Language", &R::Language, "language", "language"),
                      util::Column("Name", &R::Name, "name", "name"),
                      util::Column("Version", &R::Version, "version", "version"),
                      util::Column("Hash", &R::Hash, "hash", "hash")};
  }
};

// A package row with its bundle's runtimes and its content item.
struct AppPackageRecord {
  PackageRecord Package;
  NullString RVersion;
  NullString PyVersion;
  int64_t AppId = 0;
  ::halyard::store::GUID AppGuid;
  static constexpr auto Fields() {
    using R = AppPackageRecord;
    return std::tuple{util::Embedded("PackageRecord", &R::Package),
                      util::Column("RVersion", &R::RVersion, "r_version", "r_version"),
                      util::Column("PyVersion", &R::PyVersion, "py_version", "py_version"),
                      util::Column("AppId", &R::AppId, "app_id", "app_id"),
                      util::Column("AppGuid", &R::AppGuid, "app_guid", "app_guid")};
  }
};

// Runs of "-", "_" and "." become one "-", then lower case: Foo.Bar__baz
// and foo-bar-baz are one package.
std::string NormalizePythonPackageName(std::string_view name);

// Normalises the Python names in records (the list is changed) and stores
// them all or none: lists past the databases' parameter limits go in chunks
// inside db's transaction or one of its own. ErrorUniqueConstraint for a
// package listed twice for a bundle and language.
[[nodiscard]] Status CreatePackageRecords(Store& db, std::vector<PackageRecord>& records);
// Clears the bundle's virtual-environment columns and deletes its packages,
// in db's transaction or one of its own.
[[nodiscard]] Status DeleteAllPackageInfoByBundleId(Store& db, storetypes::BundleId id);
[[nodiscard]] Status DeletePackageRecordsByBundleIdAndLanguage(StatementRunner& db, storetypes::BundleId id,
                                                               std::string_view language);
// The Python packages of every bundle of the environment at path.
[[nodiscard]] Status DeletePackageRecordsByVenvPath(StatementRunner& db, std::string_view path);
// By language, then lower-cased name.
[[nodiscard]] Result<std::vector<PackageRecord>> GetPackageRecordsByBundleId(StatementRunner& db,
                                                                             storetypes::BundleId id);
// The bundles using the package (the Python name normalised, the R name as
// given) in a version spec accepts (any version without one), once per row.
[[nodiscard]] Result<std::vector<storetypes::BundleId>> GetBundleIdsByPackage(StatementRunner& db,
                                                                            std::string_view name,
                                                                            const versioning::Specifier* spec);
// One page of packages with their bundles and items, of one package or of
// all (empty name); the total counts the packages alone. "PageNumber cannot
// be less than 1" below page 1.
[[nodiscard]] Result<std::pair<std::vector<AppPackageRecord>, paging::OffsetInfo>> GetExtendedPackageRecordsByName(
    StatementRunner& db, std::string_view name, const paging::OffsetParams& params);

}  // namespace halyard::store
