/*
 * Runs the field checks on request values and replaces any failure with a user API error that
 * carries a fixed code per field. Checks that yield a plain status share one helper, while the
 * rest build their error in place because they return a text or test the value directly.
 */
#include "api/environments/helpers/validators.h"

#include "api/api_error.h"
#include "environments/field_checks.h"
#include "versioning/version.h"

namespace halyard::api::environments::helpers {

namespace env = ::halyard::environments;

namespace {

Status OrApiError(const Status& st, ApiErrorCode code) {
  if (!st) return std::unexpected(NewApiUserError(code));
  return {};
}

}  // namespace

Status EnforceValidTitle(std::string_view title) { return OrApiError(env::ValidateTitle(title), 168); }

Status EnforceValidDescription(std::string_view description) {
  return OrApiError(env::ValidateDescription(description), 169);
}

Status EnforceValidClusterName(std::string_view clusterName) {
  return OrApiError(env::ValidateClusterName(clusterName), 170);
}

Status EnforceValidName(std::string_view name) { return OrApiError(env::ValidateName(name), 171); }

Result<std::string> NormalizeEnvironmentMatchingType(std::string_view matching) {
  if (!env::ValidateMatchingType(matching)) return std::unexpected(NewApiUserError(172));
  // The empty text passes the check above and comes out as "any", so a successful result is never
  // empty.
  return matching.empty() ? std::string("any") : std::string(matching);
}

Result<std::string> NormalizeInstallationPath(std::string_view path) {
  if (!env::ValidateInstallationPath(path)) return std::unexpected(NewApiUserError(173));
  return std::string(path);
}

Status EnforceValidInstallationVersion(std::string_view version) {
  // The parsed value is dropped and just its success counts, so "4.3.2-patched" passes with its
  // suffix.
  if (!versioning::ParseVersion(version)) return std::unexpected(NewApiUserError(174));
  return {};
}

Status EnforceValidSupervisorPath(std::string_view supervisor) {
  // Exactly these five characters are refused; a space is not among them, so "/bin/wrap --x"
  // passes.
  if (supervisor.find_first_of("\t\n\b\f\r") != std::string_view::npos) {
    return std::unexpected(NewApiUserError(177));
  }
  return {};
}

}  // namespace halyard::api::environments::helpers
