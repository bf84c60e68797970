/*
 * Implements the environment endpoints as small classes over a common base that holds the store
 * and the state of one request. The checks fill that state step by step: CheckUser sets the user,
 * CheckPath loads the environment and CheckInputLoads parses the body. Handle relies on all of it,
 * so it must run last and only after the checks succeeded. Writes go to the store first and are
 * audited once they have succeeded, and the reply is built from the resulting record. Factories at
 * the end create a separate endpoint object per call.
 */
#include "api/environments/v1/endpoints.h"

#include <string>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/environments/v1/changes.h"
#include "api/environments/v1/records.h"
#include "api/value_json.h"
#include "auditing/audit.h"
#include "config/configuration.h"
#include "cruntime/permissions/permissions.h"
#include "store/content_config.h"
#include "store/environments.h"
#include "store/errors.h"

namespace halyard::api::environments::v1 {
namespace {

using router::invoker::BasicLayeredEndpoint;
using router::invoker::LayeredEndpoint;
using router::invoker::LayeredEndpointFactory;

// Asked anew at each use, so a changed setting takes effect without building new factories.
bool volumeMounts() { return store::CurrentContentSettings().ExecutionEnvironmentsVolumeMounts; }
bool accessControl() {
  auto cfg = config::Config();
  // Without a loaded configuration access control counts as off.
  return cfg && cfg->EarlyAccess.ExecutionEnvironmentsAccessControl;
}

ApiResult jsonResult(std::string json) {
  ApiResult r;
  r.Json = RawJSONValue(std::move(json));
  return r;
}
ApiResult errorResult(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}
Error notFoundAs4(Error err) {
  // Reads report a missing environment as not found, and a write may report that no row was
  // affected, for instance when the environment was deleted after CheckPath had loaded it. Both
  // become code 4; other errors pass through unchanged.
  if (errors::Is(err, store::ErrorNotFound) || errors::Is(err, store::ErrorNoRowsAffected)) return NewApiUserError(4);
  return err;
}

// Base of the endpoints. Its members are filled during the checks and belong to a single request,
// so an object must not be reused or shared between requests.
class environmentEndpoint : public BasicLayeredEndpoint {
 public:
  explicit environmentEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

 protected:
  Status administrator(const Context& ctx) {
    HY_TRY(user_.Setup(ctx));
    // Setup has to come first, since the role is read from what it fills in. The role must match
    // exactly here, whereas reader() accepts publishers and everything above them.
    if (!user_.Role.Equal(auth::authroles::AuthRoleAdministrator)) return std::unexpected(NewApiUserError(22));
    return {};
  }
  Status reader(const Context& ctx) {
    HY_TRY(user_.Setup(ctx));
    if (user_.Role.LessThan(auth::authroles::AuthRolePublisher)) return std::unexpected(NewApiUserError(22));
    return {};
  }
  // The environment of the path; with changeable, one of the definition
  // file is refused.
  Status target(const Context& ctx, bool details, bool changeable) {
    // A malformed GUID ends the request here, before the store is asked.
    HY_TRY(guid_.Setup(ctx));
    auto env = store::GetEnvironmentByGuid(*store_, guid_.GUID, details);
    if (!env) return std::unexpected(notFoundAs4(env.error()));
    environment_ = std::move(*env);
    // The lookup comes before this test, so an unknown GUID gives code 4 and never 265. A null or
    // different ManagedBy leaves the environment changeable.
    if (changeable && environment_.ManagedBy.Valid && environment_.ManagedBy.String == "config") {
      return std::unexpected(NewApiUserError(265));
    }
    return {};
  }

  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  store::EnvironmentRecord environment_;
};

// Has no CheckPath of its own, because there is no existing environment to load.
class createEndpoint final : public environmentEndpoint {
 public:
  using environmentEndpoint::environmentEndpoint;
  Status CheckUser(const Context& ctx) override { return administrator(ctx); }
  Status CheckInputLoads(const Context& ctx) override {
    return apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view json) { return input_.UnmarshalJSON(json); }, nullptr);
  }
  Status CheckInputValid() override { return validateCreateEnvironmentInput(input_, volumeMounts()); }
  ApiResult Handle() override {
    // Read once, so that the stored record and the reply follow the same setting even if it
    // changes meanwhile.
    const bool volumes = volumeMounts();
    store::EnvironmentRecord env = hydrateEnvironmentRecord(input_, volumes);
    // Returning here keeps a failed creation out of the audit log.
    if (Status s = store::CreateEnvironment(*store_, env); !s) return errorResult(s.error());
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::AddExecutionEnvironment, {{"object", &env}},
                          env.Guid.String(), env.Name);
    return jsonResult(NewEnvironmentOutputDTO(env, volumes).MarshalJSON());
  }

 private:
  createEnvironmentInputDTO input_;
};

class listEndpoint final : public environmentEndpoint {
 public:
  using environmentEndpoint::environmentEndpoint;
  Status CheckUser(const Context& ctx) override { return reader(ctx); }
  ApiResult Handle() override {
    auto envs = store::GetAllEnvironments(*store_, true);
    if (!envs) return errorResult(envs.error());
    if (accessControl()) {
      // The filter works on the complete list and needs the user that CheckUser has set up. If it
      // fails, the request fails, and the unfiltered list is not returned.
      auto kept = cruntime::permissions::FilterEnvironmentsByUserPermission(*store_, *envs, user_.User);
      if (!kept) return errorResult(kept.error());
      envs = std::move(*kept);
    }
    return jsonResult(NewListEnvironmentsOutputDTO(*envs, volumeMounts()));
  }
};

class getEndpoint final : public environmentEndpoint {
 public:
  using environmentEndpoint::environmentEndpoint;
  Status CheckUser(const Context& ctx) override { return reader(ctx); }
  // Details are loaded because the reply shows installations and volumes. Environments managed by
  // "config" are allowed, as nothing is changed.
  Status CheckPath(const Context& ctx) override { return target(ctx, true, false); }
  ApiResult Handle() override { return jsonResult(NewEnvironmentOutputDTO(environment_, volumeMounts()).MarshalJSON()); }
};

// Needs CheckPath for the old record and the input checks for the new values, since Handle merges
// the two and then compares old with new.
class updateEndpoint final : public environmentEndpoint {
 public:
  using environmentEndpoint::environmentEndpoint;
  Status CheckUser(const Context& ctx) override { return administrator(ctx); }
  // Loads the details too, because the old installations and volumes are needed for the comparison
  // in Handle.
  Status CheckPath(const Context& ctx) override { return target(ctx, true, true); }
  Status CheckInputLoads(const Context& ctx) override {
    return apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view json) { return input_.UnmarshalJSON(json); }, nullptr);
  }
  Status CheckInputValid() override { return validateUpdateEnvironmentInput(input_, volumeMounts()); }
  ApiResult Handle() override {
    const bool volumes = volumeMounts();
    // A reference to the record loaded by CheckPath. It must stay unmodified until the audit call,
    // which takes it as the state before the update.
    const store::EnvironmentRecord& original = environment_;
    store::EnvironmentRecord updated = hydrateEnvironmentRecord(original, input_, volumes);
    // Identifier and GUID are taken from the loaded record, so the update addresses the same
    // environment whatever the input held.
    updated.Id = original.Id;
    updated.Guid = original.Guid;
    if (Status s = store::UpdateEnvironment(*store_, updated); !s) return errorResult(notFoundAs4(s.error()));
    // Reading the record back makes the change flags, the audit entry and the reply describe what
    // is stored rather than what was requested.
    auto reloaded = store::GetEnvironmentByGuid(*store_, original.Guid, true);
    if (!reloaded) return errorResult(notFoundAs4(reloaded.error()));
    updated = std::move(*reloaded);
    // Each language is compared on its own. Adding one R installation to an unchanged Python list,
    // for example, gives r true and python false.
    const bool python = installationsChanged(original.Python(), updated.Python());
    const bool scrivel = installationsChanged(original.Scrivel(), updated.Scrivel());
    const bool r = installationsChanged(original.R(), updated.R());
    const bool tensorflow = installationsChanged(original.TensorFlow(), updated.TensorFlow());
    // With volume mounts off the flag is false without any comparison. The trailing underscore is
    // needed, as a variable named like the function would hide it within its own initializer.
    const bool volumesChanged_ = volumes && volumesChanged(original.Volumes, updated.Volumes);
    auditing::AuditChangeObjectByUser(*store_, user_.User, store::AuditAction::UpdateExecutionEnvironment, original,
                                      updated, updated.Guid.String(), updated.Name, python, scrivel, r, tensorflow,
                                      volumesChanged_);
    return jsonResult(NewEnvironmentOutputDTO(updated, volumes).MarshalJSON());
  }

 private:
  updateEnvironmentInputDTO input_;
};

class deleteEndpoint final : public environmentEndpoint {
 public:
  using environmentEndpoint::environmentEndpoint;
  Status CheckUser(const Context& ctx) override { return administrator(ctx); }
  // Name, GUID and ManagedBy are enough for a deletion, so the details are not requested.
  Status CheckPath(const Context& ctx) override { return target(ctx, false, true); }
  ApiResult Handle() override {
    if (Status s = store::RemoveEnvironmentByGuid(*store_, environment_.Guid); !s) {
      return errorResult(notFoundAs4(s.error()));
    }
    // The entry is written from the copy loaded by CheckPath, because the stored environment is
    // already gone.
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::RemoveExecutionEnvironment,
                          {{"object", &environment_}}, environment_.Guid.String(), environment_.Name);
    ApiResult res;
    res.Response = 204;
    res.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return res;
  }
};

// The returned function keeps its own share of the store and passes a copy to each endpoint it
// makes, so it can be called repeatedly and the store lives as long as any of them.
template <class E>
LayeredEndpointFactory factory(std::shared_ptr<store::Store> store) {
  return [store = std::move(store)]() -> std::unique_ptr<LayeredEndpoint> { return std::make_unique<E>(store); };
}

}  // namespace

// The endpoint classes are local to this source file, so callers obtain them only through these
// functions and see just the general endpoint type.
LayeredEndpointFactory NewCreateEnvironmentFactory(std::shared_ptr<store::Store> store) {
  return factory<createEndpoint>(std::move(store));
}
LayeredEndpointFactory NewListEnvironmentsFactory(std::shared_ptr<store::Store> store) {
  return factory<listEndpoint>(std::move(store));
}
LayeredEndpointFactory NewGetEnvironmentFactory(std::shared_ptr<store::Store> store) {
  return factory<getEndpoint>(std::move(store));
}
LayeredEndpointFactory NewUpdateEnvironmentFactory(std::shared_ptr<store::Store> store) {
  return factory<updateEndpoint>(std::move(store));
}
LayeredEndpointFactory NewDeleteEnvironmentFactory(std::shared_ptr<store::Store> store) {
  return factory<deleteEndpoint>(std::move(store));
}

}  // namespace halyard::api::environments::v1
