// The content record's side of a deployment: the fields a bundle decides,
// written in one statement only while the active bundle is still the one
// the deployment started from.
#pragma once

#include <optional>
#include <string>

#include "store/app_record.h"
#include "store/null_types.h"
#include "store/store.h"
#include "util/errors.h"

namespace halyard::store {

struct AppBundleUpdate {
  worker::apptypes::AppMode AppMode;
  std::string ContentCategory;
  bool HasParameters = false;
  BuildResult Build;
  // Cleared for content that cannot run as the viewer.
  bool ClearRunAsCurrentUser = false;
  // An extension bundle's own name, title and description.
  std::optional<std::string> Name;
  std::optional<NullString> Title;
  std::optional<std::string> Description;
  // The bundle to make active; none keeps the active one.
  std::optional<int64_t> ActivateBundle;
};

// Applies update to content appId when its active bundle still is
// expectedBundle (null: none). False when no row matched: another
// deployment changed the active bundle meanwhile, or the item is gone.
// Other columns, edited meanwhile, are left as they are.
[[nodiscard]] Result<bool> UpdateAppForBundle(StatementRunner& db, int64_t appId, const NullInt64& expectedBundle,
                                              const AppBundleUpdate& update);

}  // namespace halyard::store
