/*
 * Serves an item's parameter controls, reads the values of a stored parameter set and creates new
 * sets. A shared base loads the item and settles whether the caller may edit it; the endpoints add
 * their own checks and a Handle. The checks leave what they find in members that later steps read,
 * so the user has to be known before the path is checked, and the path before the input is
 * validated. Creating a set goes from the decoded body through validation against the bundle's
 * controls to a database row, stored overrides and, on request, a render.
 */
#include "api/parameters/parameters.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "auditing/audit.h"
#include "caches/content.h"
#include "config/configuration.h"
#include "parameters/errors.h"
#include "reports/execution.h"
#include "reports/ondemand/start.h"
#include "reports/output.h"
#include "reports/overrides.h"
#include "store/bundles.h"
#include "store/variants.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::parameters {
namespace {

using auth::authroles::AppRole;
using ::halyard::parameters::ParameterSet;

// The checks the three endpoints share and the item they load.
class basicParametersEndpoint : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit basicParametersEndpoint(ParameterServices services) : services_(std::move(services)) {}

  Status CheckEnvironment(const Context& ctx) override { return correlation_.Setup(ctx); }
  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }
  // Needs user_ from CheckUser. A malformed GUID is 2 and an unknown item 4. Owners and editors go
  // on; a viewer, or an administrator without an editing role, gets 22. Anybody else gets 4, the
  // same answer as for a missing item, so the reply does not tell them that it exists.
  Status CheckPath(const Context& ctx) override {
    if (!guid_.Setup(ctx)) return Unexpected(NewApiUserError(2));
    auto app = caches::GetAppByGuid(*services_.store, guid_.GUID);
    if (!app) return Unexpected(NewApiUserError(4));
    app_ = std::move(*app);
    HY_TRY_ASSIGN(AppRole role, services_.pc->EffectiveUserAppRole(app_.Id, store::storetypes::VariantId(0),
                                                                  user_.User, app_.PrincipalId, app_.AccessType,
                                                                  AppRole::Owner));
    if (role == AppRole::Owner || role == AppRole::Editor) return Ok();
    if (role == AppRole::Viewer || user_.Role == auth::authroles::AuthRoleAdministrator) {
      return Unexpected(NewApiUserError(22));
    }
    return Unexpected(NewApiUserError(4));
  }

 protected:
  // The controls of the item's active bundle; a failure is logged.
  Result<::halyard::parameters::Controls> readControls(const std::shared_ptr<zqlog::Logger>& lgr) const {
    auto controls = services_.controls->Read(app_.AppDir());
    // The error is also returned, because callers map it differently: a missing file is 4 when the
    // controls are asked for, but 167 when a set is created.
    if (!controls) lgr->Errorf("Unable to open control file: %s", controls.error());
    return controls;
  }

  ParameterServices services_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  apicontext::DemandsCorrelationID correlation_;
  store::AppRecord app_;
};

class getControlsEndpoint final : public basicParametersEndpoint {
 public:
  using basicParametersEndpoint::basicParametersEndpoint;

  ApiResult Handle() override {
    auto controls = readControls(correlation_.CorrelationIDLogger);
    if (!controls) {
      // The missing file is tested first, so it is 4 whatever the next test would say; controls
      // that could not be read are 167 and the rest is 1.
      if (util::IsNotExist(controls.error())) return ErrorResult(NewApiUserError(4));
      if (::halyard::parameters::IsControlsRead(controls.error())) return ErrorResult(NewApiUserError(167));
      return ErrorResult(NewApiUserError(1));
    }
    auto text = ::halyard::parameters::MarshalControls(*controls);
    if (!text) return ErrorResult(text.error());
    return JSONTextResult(std::move(*text));
  }
};

class getEndpoint final : public basicParametersEndpoint {
 public:
  using basicParametersEndpoint::basicParametersEndpoint;

  Status CheckPath(const Context& ctx) override {
    // The base check comes first because it loads app_, which the variant is compared with below.
    HY_TRY(basicParametersEndpoint::CheckPath(ctx));
    if (!id_.Setup(ctx)) return Unexpected(NewApiUserError(2));
    auto variant = store::GetVariant(*services_.store, store::storetypes::VariantId(id_.Id));
    // The caller's role was checked for this item only, so a variant of another item must be
    // refused; it answers 4 like a missing one.
    if (!variant || variant->AppId != app_.Id) return Unexpected(NewApiUserError(4));
    variant_ = std::move(*variant);
    return Ok();
  }

  // The values have two sources: a variant that is not the default has them in its stored
  // overrides, while the default variant has them in a file in the directory of its active
  // rendering.
  ApiResult Handle() override {
    if (!variant_.IsDefault) {
      auto stored = reports::VariantOverridesManager().Get(std::to_string(variant_.Id.Int64()));
      if (!stored || !stored->second) return ErrorResult(NewApiUserError(4));
      return values(stored->first.ParamsJSON);
    }
    // Without an active rendering there is no directory to read from, so the default variant has
    // no values to answer.
    if (!variant_.ActiveRenderingId.Valid) return ErrorResult(NewApiUserError(4));
    const std::string path = reports::GetRenderingDir(variant_.AppId, variant_.Id.Int64(),
                                                      variant_.ActiveRenderingId.Int64) +
                             "/" + std::string(reports::kParamsJSONFile);
    auto text = util::ReadFile(path);
    if (!text) {
      // A missing file is an ordinary 4 and is not logged; other read failures are logged with the
      // path and answered as 1.
      if (util::IsNotExist(text.error())) return ErrorResult(NewApiUserError(4));
      zqlog::DefaultLogger()
          ->WithFields({{"parameters-file", Value(path)}})
          ->Errorf("Unable to open parameters file: %s", text.error());
      return ErrorResult(NewApiUserError(1));
    }
    return values(*text);
  }

 private:
  // The stored text as it is, which may be empty.
  static ApiResult values(std::string text) {
    ApiResult out;
    out.AddHeader("Content-Type", "application/json");
    // Sent raw, without parsing, so an empty text goes through too; the content type is therefore
    // set by hand.
    out.Raw = std::move(text);
    return out;
  }

  apicontext::DemandsTargetId id_;
  store::Variant variant_;
};

// These initial values are what a request gets for members it omits or sends as null.
struct createInput {
  std::string name;
  std::string visibility = "private";
  bool render = false;
  ParameterSet parameters;
};

// Types are strict: {"render":"true"} fails, while {"render":null} leaves render false. Member
// names other than these four are not looked at here; createEndpoint hands the list of known names
// to the binding helper.
Status decodeCreateInput(std::string_view text, createInput& in) {
  HY_TRY_ASSIGN(nlohmann::json body, util::ParseJSON(text));
  if (!body.is_object()) return Unexpected(errors::New("json: the body is not an object"));
  // Pairing each member name with a pointer into the result lets one loop treat both string
  // members alike.
  for (auto [member, field] : {std::pair{"name", &in.name}, std::pair{"visibility", &in.visibility}}) {
    auto it = body.find(member);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) return Unexpected(Errorf("json: %s must be a string", member));
    *field = it->get<std::string>();
  }
  if (auto it = body.find("render"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return Unexpected(errors::New("json: render must be a boolean"));
    in.render = it->get<bool>();
  }
  if (auto it = body.find("parameters"); it != body.end() && !it->is_null()) {
    // The subtree is turned back into text because the parameter set does its own parsing.
    HY_TRY(in.parameters.UnmarshalJSON(it->dump()));
  }
  return Ok();
}

// The store's form of the API's visibility names, compared exactly.
Result<store::Visibility> toStoreVisibility(const std::string& v) {
  if (v == "public") return store::VisibilityPublic;
  if (v == "private") return store::VisibilityPrivate;
  // This message reaches the client: CheckInputValid puts it into error 25, so "Public" is
  // answered with "Public is not a valid visibility" and the two valid values.
  return Unexpected(Errorf("%s is not a valid visibility. valid values are \"public\" and \"private\"", v));
}

class createEndpoint final : public basicParametersEndpoint {
 public:
  // The base is initialised first and takes over the services, so the runner has to come from
  // services_; the argument has been moved from by then.
  explicit createEndpoint(ParameterServices services)
      : basicParametersEndpoint(std::move(services)), runner_(reports::ondemand::NewReportRunner(services_.runner)) {}

  Status CheckInputLoads(const Context& ctx) override {
    // Static, so the set is built once and the pointer passed below stays valid after this method
    // returns.
    static const std::set<std::string, std::less<>> known = {"name", "visibility", "render", "parameters"};
    return apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view text) { return decodeCreateInput(text, input_); }, &known);
  }

  Status CheckInputValid() override {
    // Gathered here, where the item and the user are already loaded, and used again by Handle so
    // that both steps log under the same fields.
    fields_ = {{"app-id", Value(app_.Id)},
               {"bundle-id", app_.BundleId.Valid ? Value(app_.BundleId.Int64) : Value()},
               {"target-name", Value(app_.Name)},
               {"user-id", Value(user_.User->Id)}};
    // Tested before the controls are read, so a wrong visibility is 25 even for a bundle without
    // controls.
    auto visibility = toStoreVisibility(input_.visibility);
    if (!visibility) return Unexpected(NewApiUserErrorWithCustomMessage(25, visibility.error().Message()));
    visibility_ = *visibility;
    auto lgr = correlation_.CorrelationIDLogger->WithFields(fields_);
    auto controls = readControls(lgr);
    if (!controls) {
      // Bundles deployed with the setting off carry no controls file.
      if (util::IsNotExist(controls.error()) && !config::Config()->Server.NewParameterizationEnabled) {
        lgr->Errorf("Parameter sets cannot be saved while Server.NewParameterizationEnabled is off: the bundle has "
                    "no controls file.");
      }
      return Unexpected(NewApiUserError(167));
    }
    auto result = services_.validators->Create(*controls)->Validate(input_.parameters);
    if (result.IsValid) return Ok();
    ValueList details;
    // Each validation error gets its own entry with the parameter's identifier, so two errors on
    // one parameter make two entries.
    for (const auto& e : result.Errors) {
      details.emplace_back(ValueMap{{"error_message", Value(e.Error())}, {"parameter", Value(e.Identifier)}});
    }
    return Unexpected(
        NewApiUserErrorWithCustomMessageAndPayload(25, "The parameters provided are invalid.", Value(details)));
  }

  // The order matters: the row is created first because its id names the overrides, and the
  // overrides are stored before a render is started.
  ApiResult Handle() override {
    auto lgr = zqlog::DefaultLogger()->WithFields(fields_);
    store::Variant v;
    v.AppId = app_.Id;
    v.Name = input_.name;
    // Cut to whole seconds: 10:15:30.750 is stored as 10:15:30.
    v.CreatedTime = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    v.Visibility = visibility_;
    v.OwnerId = user_.User->Id;
    if (Status s = store::CreateVariant(*services_.store, v); !s) {
      lgr->Errorf("Unable to create variant in the database: %s", s.error());
      return ErrorResult(NewApiUserError(1));
    }
    // Recorded once the row exists, before the overrides are written, so the entry does not depend
    // on those writes.
    auditing::AuditByUser(*services_.store, user_.User, store::AuditAction::CreateVariant, {{"object", &v}},
                          v.Id.Int64(), v.Name, app_.Id);
    // The overrides are keyed by the decimal variant id. getEndpoint builds the same key to find
    // them, so both places must change together.
    const std::string id = std::to_string(v.Id.Int64());
    lgr = lgr->WithFields({{"variant-id", Value(v.Id.Int64())}, {"override-id", Value(id)}});
    const reports::OverridesManager manager = reports::VariantOverridesManager();
    auto overrides = manager.Create(id);
    if (!overrides) {
      lgr->Errorf("Unable to create variant on disk: %s", overrides.error());
      return ErrorResult(NewApiUserError(1));
    }
    // getEndpoint later answers this text as stored, so its form here is what clients read back.
    overrides->ParamsJSON = input_.parameters.MarshalJSON();
    if (Status s = manager.Set(*overrides); !s) {
      lgr->Errorf("Unable to write params values to disk: %s", s.error());
      return ErrorResult(NewApiUserError(1));
    }
    // The set's id is a bare number, whereas the task id added below is a string:
    // {"name":"a","parameter_set_id":7,"render_task_id":"..."}.
    std::string out = "{\"name\":" + util::JSONQuote(input_.name) + ",\"parameter_set_id\":" + id;
    if (input_.render) {
      auto task = renderNewVariant(v);
      // Not an API error whatever the cause: the framework logs it and answers 500.
      if (!task) {
        return ErrorResult(
            errors::New(Sprintf("An error occurred when trying to render the variant: %s", task.error().Message())));
      }
      out += ",\"render_task_id\":" + util::JSONQuote(*task);
    }
    return JSONTextResult(out + "}");
  }

 private:
  // Starts the render of the new variant; its task's key. The item's lock
  // and mode are not looked at: a new parameter set renders as it stands.
  Result<std::string> renderNewVariant(const store::Variant& v) {
    HY_TRY_ASSIGN(store::BundleRecord bundle,
                  store::GetBundle(*services_.store, store::storetypes::BundleId(app_.BundleId.Int64)));
    reports::ondemand::StartOptions options;
    // Set before the next line, which builds the service logger from these fields.
    options.logFields = reports::LogFields(app_, v, bundle.Id);
    options.serviceLogger = zqlog::DefaultLogger()->WithFields(options.logFields);
    options.contentLog = false;
    options.taskSources = {"system", "stdout", "stderr"};
    options.auditContent = false;
    // Holds plain pointers to members and to the local bundle, which must stay alive while
    // StartRender uses them. No parameter values are among these inputs.
    const reports::ondemand::StartInputs in{&app_,       &v, &bundle, &*user_.User, services_.store.get(),
                                            services_.taskManager.get(), runner_.get()};
    // Started on the background context, so the render is not tied to the request that asked for
    // it.
    HY_TRY_ASSIGN(tasks::ClientTask client, reports::ondemand::StartRender(Context::Background(), in, options));
    return client.Id;
  }

  std::shared_ptr<reports::ondemand::ReportRunner> runner_;
  createInput input_;
  // A placeholder until CheckInputValid has translated the name; Handle reads it after that.
  store::Visibility visibility_ = store::VisibilityPrivate;
  zqlog::Fields fields_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewGetControlsFactory(ParameterServices services) {
  return router::invoker::LayeredFactoryOf<getControlsEndpoint>(std::move(services));
}
router::invoker::LayeredEndpointFactory NewGetFactory(ParameterServices services) {
  return router::invoker::LayeredFactoryOf<getEndpoint>(std::move(services));
}
router::invoker::LayeredEndpointFactory NewCreateFactory(ParameterServices services) {
  return router::invoker::LayeredFactoryOf<createEndpoint>(std::move(services));
}

}  // namespace halyard::api::parameters
