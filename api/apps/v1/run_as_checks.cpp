/*
 * Turns run-as refusals into API errors and decides by mode whether an item can be containerized.
 * Callers go through the replaceable validateRunAs, which by default asks IsRunAsPermitted and
 * converts its refusal.
 */
#include "api/apps/v1/run_as_checks.h"

#include <algorithm>
#include <array>
#include <string>

#include "api/api_error.h"
#include "apps/runas/permitted.h"
#include "util/fmt.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::api::apps::v1 {

using worker::apptypes::AppMode;

// One variable for the whole process: a replacement affects every caller until it is set back.
RunAsValidator validateRunAs = defaultValidateRunAs;

Status defaultValidateRunAs(std::string_view defaultRunAs, std::string_view appRunAs, std::string_view sharedGroup) {
  Status st = halyard::apps::runas::IsRunAsPermitted(defaultRunAs, appRunAs, sharedGroup);
  if (st) return st;
  // Names the account really checked: default nobody with item account root reports root.
  return convertRunAsErrorToAPIError(st, appRunAs.empty() ? defaultRunAs : appRunAs);
}

Status convertRunAsErrorToAPIError(const Status& err, std::string_view runAs) {
  namespace runas = halyard::apps::runas;
  if (err) return err;
  const Error& e = err.error();
  // errors::As searches the cause chain, so a wrapped user error is still found, and its own text
  // is used without the wrapper's prefix.
  if (const auto* sys = errors::As<runas::RunAsSystemError>(e)) {
    return Unexpected(NewApiUserErrorWithCustomMessage(56, Sprintf("User: %s; err: %s", runAs, sys->Message())));
  }
  if (const auto* user = errors::As<runas::RunAsUserError>(e)) {
    return Unexpected(NewApiUserErrorWithCustomMessage(57, user->Message()));
  }
  if (const auto* group = errors::As<runas::RunAsGroupError>(e)) {
    return Unexpected(NewApiUserErrorWithCustomMessage(58, group->Message()));
  }
  return err;
}

Status validateContainerizationSupported(const store::AppRecord& app) {
  static const std::array<AppMode, 10> kContainerizable = {
      AppMode::Brisca,      AppMode::API,         AppMode::PythonAPI,    AppMode::PythonDash,
      AppMode::PythonStreamlit, AppMode::PythonBokeh, AppMode::PythonFastAPI, AppMode::PythonBrisca,
      AppMode::PythonGradio, AppMode::PythonPanel,
  };
  // Modes are compared by number; one missing from the list is refused, unknown modes included.
  const int32_t n = app.AppMode.Number();
  if (std::any_of(kContainerizable.begin(), kContainerizable.end(), [n](AppMode m) { return m.Number() == n; })) {
    return Ok();
  }
  return Unexpected(NewApiUserErrorWithCustomMessage(
      25, Sprintf("Containerization is not supported for %s content.", worker::apptypes::AppModeToString(app.AppMode))));
}

}  // namespace halyard::api::apps::v1
