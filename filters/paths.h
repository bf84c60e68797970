// Request paths to content: the item a path names (by id or GUID, share
// link or vanity path) with the prefix that named it, then the bundle,
// variant and rendering the following segments pick on its AppSpec.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/configuration.h"
#include "store/app_record.h"
#include "store/bundle_record.h"
#include "store/renderings.h"
#include "store/store.h"
#include "store/variants.h"
#include "util/errors.h"
#include "worker/appspec/app_spec.h"

namespace halyard::filters {

extern const Error errorNonContentPath;         // "Not a content path"
extern const Error errorNonIntegerContentPath;  // "Not a content path: id is not an integer"
extern const Error errorNonVanity;              // "Not a vanity URL"
extern const Error errorNonShare;               // "Not a share URL"
extern const Error errorShareRemoved;           // "Share URL has been removed"
extern const Error errorReservedPath;           // "Reserved path"

struct PathMatch {
  // Never null in a match: the cached record, shared rather than copied.
  std::shared_ptr<const store::AppRecord> app;
  std::string prefix;
  bool share = false;
};

// The content a request path names, or the failure of the last way tried.
using MatchPathToApp = std::function<Result<PathMatch>(std::string_view path, store::StatementRunner& db,
                                                       const config::Configuration& cfg)>;
// Replaceable; callers always go through it, except for a reserved path,
// which names no content whatever the matcher says.
extern MatchPathToApp matchPathToApp;
// Whether path is reserved for the server's own pages ("/__" and more):
// the default matcher refuses it with errorReservedPath.
bool IsReservedPath(std::string_view path);
[[nodiscard]] Result<PathMatch> defaultMatchPathToApp(std::string_view path, store::StatementRunner& db,
                                                      const config::Configuration& cfg);

[[nodiscard]] Result<PathMatch> matchPathToAppId(std::string_view path, store::StatementRunner& db,
                                                 std::string_view idType);
[[nodiscard]] Result<PathMatch> matchPathToShare(std::string_view path, store::StatementRunner& db);
[[nodiscard]] Result<PathMatch> matchPathToVanity(std::string_view path, store::StatementRunner& db);

// A preview of one bundle named by "/_bundle<id>" below the prefix.
[[nodiscard]] Status processBundlePath(store::StatementRunner& db, worker::AppSpec& spec, const store::AppRecord& app,
                                       std::string_view urlPath);
// Revisions of static and proxied content, variants and renderings of
// reports.
[[nodiscard]] Status processSubPaths(store::StatementRunner& db, worker::AppSpec& spec, std::string_view urlPath);

// The worker segments of a path: "(/_w_<id>)+/" anywhere in it.
struct WorkerSegments {
  std::string prefix;   // before the run
  std::string matched;  // the run with its final "/"
  std::string suffix;   // after it
  std::string workerId; // the last segment's id
};
std::optional<WorkerSegments> FindWorkerSegments(std::string_view path);

// "/__configure__/<variant id>/<instance>" at the start.
struct ConfigurePath {
  std::string variantId;
  std::string instance;
};
std::optional<ConfigurePath> MatchConfigurePath(std::string_view path);

}  // namespace halyard::filters
