#include "api/serversettings/runtimes.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/value_json.h"
#include "config/configuration.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::serversettings {

namespace {

using json = nlohmann::ordered_json;

cruntime::InstallationsPtr installationsOf(const cruntime::Environment& env, Runtime runtime) {
  switch (runtime) {
    case Runtime::kR:
      return env.R();
    case Runtime::kPython:
      return env.Python();
    case Runtime::kScrivel:
      return env.Scrivel();
    case Runtime::kTensorFlow:
      return env.TensorFlow();
  }
  return nullptr;
}

class runtimeInfoEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  runtimeInfoEndpoint(std::shared_ptr<cruntime::Environments> environments, Runtime runtime)
      : environments_(std::move(environments)), runtime_(runtime) {}

  Status CheckUser(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    if (!caller_.Role.MoreThanOrEqual(auth::authroles::AuthRolePublisher)) {
      return std::unexpected(NewApiUserError(22));
    }
    return {};
  }

  ApiResult Handle() override {
    ApiResult r;
    auto all = environments_->All();
    if (!all) {
      r.Err = all.error();
      return r;
    }
    json installations = json::array();
    for (const cruntime::EnvironmentPtr& env : *all) {
      const std::string cluster = env->Cluster();
      const std::string name = env->Name();
      cruntime::InstallationsPtr held = installationsOf(*env, runtime_);
      if (!held) continue;
      for (const versioning::InstallationPtr& in : held->All()) {
        installations.push_back({{"version", in->Version().String()}, {"cluster_name", cluster}, {"image_name", name}});
      }
    }
    json j;
    j["installations"] = std::move(installations);
    if (runtime_ == Runtime::kPython) j["api_enabled"] = config::Config()->Python.Enabled;
    r.Json = RawJSONValue(util::MarshalJSON(j));
    return r;
  }

 private:
  std::shared_ptr<cruntime::Environments> environments_;
  Runtime runtime_;
  apicontext::DemandsUser caller_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewRuntimeInfoFactory(std::shared_ptr<cruntime::Environments> environments,
                                                              Runtime runtime) {
  return [environments, runtime]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<runtimeInfoEndpoint>(environments, runtime);
  };
}

}  // namespace halyard::api::serversettings
