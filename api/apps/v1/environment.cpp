/*
 * Reads and changes the environment variables of one item and answers with their sorted names
 * only. Both endpoints load the item into app_ through loadWith, which also checks the caller's
 * right, and both end in names(). An update decodes the body into input_, checks the whole list,
 * and only then stores it, writes the audit entry, stops the item's jobs and preloads it again.
 * The order matters: Handle relies on input_ holding no repeated or prohibited name.
 */
#include "api/apps/v1/environment.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apps/v1/content_target.h"
#include "api/apps/v1/results.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "config/configuration.h"
#include "store/app_environment.h"
#include "store/apps.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v1 {
namespace {

using auth::AuthPrivilege;
using auth::authroles::AppRole;
using nlohmann::json;

// One requested change. An empty string is a real value and sets the variable to empty; only a
// missing or null value deletes it.
struct environmentVariable {
  std::string Name;
  std::optional<std::string> Value;  // none: delete
};

// An array of {"name", "value"} objects and nothing else.
Status decode(std::string_view text, std::vector<environmentVariable>& out) {
  // Text that does not parse and JSON of another kind get the same error, so the message never
  // quotes the body, which may hold secret values.
  auto parsed = util::ParseJSON(text);
  if (!parsed || !parsed->is_array()) return Unexpected(errors::New("json: the body is not a JSON array"));
  for (const json& entry : *parsed) {
    if (!entry.is_object()) return Unexpected(errors::New("json: an entry is not a JSON object"));
    environmentVariable v;
    // A missing name is not refused here: Name stays empty and CheckInputValid turns it down with
    // 108.
    for (const auto& [key, value] : entry.items()) {
      if (key == "name") {
        if (!value.is_string()) return Unexpected(errors::New("json: cannot unmarshal into field name of type string"));
        v.Name = value.get<std::string>();
      } else if (key == "value") {
        if (!value.is_null() && !value.is_string()) {
          return Unexpected(errors::New("json: cannot unmarshal into field value of type string"));
        }
        // For null, Value stays unset, which makes {"name":"A","value":null} the same as
        // {"name":"A"}: delete A.
        if (value.is_string()) v.Value = value.get<std::string>();
      } else {
        return Unexpected(Errorf("json: unknown field %q", key));
      }
    }
    // Entries are appended as they pass, so after an error out still holds those before the bad
    // one.
    out.push_back(std::move(v));
  }
  return Ok();
}

// A name no process environment can hold as a name of its own: empty, or
// with "=" (it would set another variable) or NUL (it would end the entry).
bool unholdable(std::string_view name) {
  // The view carries its length, so a NUL inside the name is found and does not cut the search
  // short.
  return name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos;
}

// Sorted here so that the answer does not depend on the order in which Values is stored. The
// values are passed over on purpose, as this text goes to the caller.
std::string namesJson(const store::AppEnvironment& env) {
  std::vector<std::string> names;
  for (const auto& [name, value] : env.Values) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (const std::string& n : names) {
    // A length above 1 means that a name already follows the opening bracket, so no comma comes
    // before the first one.
    if (out.size() > 1) out += ",";
    out += util::JSONQuote(n);
  }
  return out + "]";
}

// The item and the caller's right on it, as both endpoints check them.
class environmentEndpoint : public router::invoker::BasicLayeredEndpoint {
 public:
  environmentEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker)
      : store_(std::move(store)), pc_(std::move(checker)) {}

  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }

 protected:
  // Fills app_, which names() and the update need, so it has to succeed before Handle runs. It
  // uses user_ from CheckUser; code is the API error for a caller without the right.
  Status loadWith(const Context& ctx, AuthPrivilege privilege, ApiErrorCode code) {
    HY_TRY_ASSIGN(app_, PermittedApp(ctx, *store_, *pc_, user_, privilege, AppRole::Editor, code));
    return Ok();
  }
  ApiResult names() const {
    auto env = store::GetAppEnvironment(*store_, app_);
    if (!env) return errorResult(env.error());
    return jsonResult(namesJson(*env));
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<permissions::PermissionChecker> pc_;
  apicontext::DemandsUser user_;
  store::AppRecord app_;
};

class getEnvironmentEndpoint final : public environmentEndpoint {
 public:
  using environmentEndpoint::environmentEndpoint;
  Status CheckPath(const Context& ctx) override { return loadWith(ctx, AuthPrivilege::ViewAppSettings, 19); }
  ApiResult Handle() override { return names(); }
};

class updateEnvironmentEndpoint final : public environmentEndpoint {
 public:
  updateEnvironmentEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker,
                            std::shared_ptr<worker::AppJobsTerminator> jobTerminator,
                            std::shared_ptr<worker::AppPreloader> preloader, bool clearBeforeSet)
      : environmentEndpoint(std::move(store), std::move(checker)),
        jobTerminator_(std::move(jobTerminator)),
        preloader_(std::move(preloader)),
        clearBeforeSet_(clearBeforeSet) {}

  // Stricter than the base: changing needs a publisher, whoever owns the item. This runs before
  // CheckPath, so a viewer gets 22 and not 21.
  Status CheckUser(const Context& ctx) override { return DemandPublisher(ctx, user_); }
  Status CheckPath(const Context& ctx) override { return loadWith(ctx, AuthPrivilege::EditRuntime, 21); }
  Status CheckInputLoads(const Context& ctx) override {
    return apicontext::JsonContentWithCheck(ctx, [&](std::string_view text) { return decode(text, input_); },
                                            nullptr);
  }
  // Goes through the entire list before anything is written, so one bad entry refuses the request
  // as a whole.
  Status CheckInputValid() override {
    auto cfg = config::Config();
    if (!cfg) return Unexpected(errors::New("no configuration"));
    const std::vector<std::string>& prohibited = cfg->Applications.ProhibitedEnvironment;
    std::set<std::string, std::less<>> seen;
    for (const environmentVariable& v : input_) {
      // The match is exact in case: with PATH prohibited, "path" passes. The name test comes
      // before the repeat test for each entry, so a prohibited first entry gives 108 even when
      // later names repeat.
      if (unholdable(v.Name) || std::find(prohibited.begin(), prohibited.end(), v.Name) != prohibited.end()) {
        return Unexpected(NewApiUserErrorWithCustomMessage(108, Sprintf("%s is a disallowed environment variable.",
                                                                        v.Name)));
      }
      // insert reports false in second when the name is already there. Without this, setting and
      // deleting the same name in one request would have no clear result.
      if (!seen.insert(v.Name).second) return Unexpected(NewApiUserError(149));
    }
    return Ok();
  }
  ApiResult Handle() override {
    store::AppEnvironmentUpdate update;
    for (environmentVariable& v : input_) {
      if (v.Value) {
        // Names are unique by now, so each one lands in either Set or Delete, never in both, and
        // no value overwrites another.
        update.Set[v.Name] = std::move(*v.Value);
      } else {
        update.Delete.push_back(v.Name);
      }
    }
    // The result lists which names were added, removed and changed; the audit entry takes those
    // lists and no values.
    auto changed = store::UpdateAppEnvironment(*store_, app_.Id, update, clearBeforeSet_);
    if (!changed) return errorResult(changed.error());
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::UpdatedEnvironmentVariables, {{"object", &app_}},
                          app_.Guid.String(), app_.AuditIdentifier(), changed->Added, changed->Removed,
                          changed->Changed);
    // New processes see the new environment, even after no change at all.
    if (Status s = jobTerminator_->TerminateJobs(app_.Id); !s) return errorResult(s.error());
    // Reads the record again so that the preloader and the answer work from its state after the
    // update, not from the copy loaded in CheckPath.
    auto stored = store::GetAppRecord(*store_, app_.Id);
    if (!stored) return errorResult(stored.error());
    if (preloader_) {
      if (Status s = preloader_->PreloadApp(*stored); !s) return errorResult(s.error());
    }
    app_ = std::move(*stored);
    return names();
  }

 private:
  std::shared_ptr<worker::AppJobsTerminator> jobTerminator_;
  std::shared_ptr<worker::AppPreloader> preloader_;
  // True makes the given list the whole environment, so an empty list clears it; false leaves
  // unnamed variables alone.
  const bool clearBeforeSet_;
  std::vector<environmentVariable> input_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewGetEnvironmentEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker) {
  return [=]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<getEnvironmentEndpoint>(store, checker);
  };
}

router::invoker::LayeredEndpointFactory NewUpdateEnvironmentEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker,
    std::shared_ptr<worker::AppJobsTerminator> jobTerminator, std::shared_ptr<worker::AppPreloader> preloader,
    bool clearBeforeSet) {
  // Copies the shared pointers into the lambda and again into each endpoint, so an endpoint keeps
  // its services alive by itself.
  return [=]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<updateEnvironmentEndpoint>(store, checker, jobTerminator, preloader, clearBeforeSet);
  };
}

}  // namespace halyard::api::apps::v1
