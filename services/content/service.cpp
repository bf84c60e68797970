/*
 * Sends a request that is already resolved to a content item to the handler for that item's mode.
 * The factory builds the two on-disk handlers, takes the others from its options, and hands out
 * one shared service. Authorize and HandleRequest dereference the item unchecked, so CanHandle
 * must have answered true first. HandleRequest then applies the Python version gate, looks the
 * mode up in a fixed table, and announces possible blocking before it calls the handler. The
 * version gate keeps its last answer per thread; the table and the handlers are only read once
 * built.
 */
#include "services/content/service.h"

#include <sys/resource.h>

#include <algorithm>

#include "cerrors/cerrors.h"
#include "python/hold.h"
#include "services/content/ondisk/handler.h"
#include "services/content/rendered/customizer.h"
#include "services/content/static/customizer.h"
#include "util/fmt.h"
#include "versioning/version.h"

namespace halyard::services::content {

using worker::apptypes::AppMode;

// Built on first use and only read afterwards, so threads can share the reference. A mode should
// have one row at most, because the search takes the first match; a mode without a row ends as an
// unknown content type.
const std::vector<HandlerRow>& HandlerRows() {
  static const std::vector<HandlerRow> rows = {
      {AppMode::Brisca, &Handlers::brisca, Blocking::kMay},
      {AppMode::XdmBrisca, &Handlers::brisca, Blocking::kMay},
      {AppMode::ScrivelBrisca, &Handlers::brisca, Blocking::kMay},
      {AppMode::PythonBrisca, &Handlers::brisca, Blocking::kMay},
      {AppMode::API, &Handlers::api, Blocking::kNever},
      {AppMode::PythonAPI, &Handlers::api, Blocking::kNever},
      {AppMode::PythonDash, &Handlers::api, Blocking::kNever},
      {AppMode::PythonStreamlit, &Handlers::api, Blocking::kNever},
      {AppMode::PythonBokeh, &Handlers::api, Blocking::kNever},
      {AppMode::PythonFastAPI, &Handlers::api, Blocking::kNever},
      {AppMode::JupyterVoila, &Handlers::api, Blocking::kNever},
      {AppMode::PythonGradio, &Handlers::api, Blocking::kNever},
      {AppMode::PythonPanel, &Handlers::api, Blocking::kNever},
      {AppMode::TensorFlowSavedModel, &Handlers::tensorflow, Blocking::kNever},
      {AppMode::XdmStatic, &Handlers::rendered, Blocking::kNever},
      {AppMode::JupyterStatic, &Handlers::rendered, Blocking::kNever},
      {AppMode::ScrivelStatic, &Handlers::rendered, Blocking::kNever},
      {AppMode::Static, &Handlers::staticsite, Blocking::kNever},
      {AppMode::Proxied, &Handlers::proxied, Blocking::kMay},
  };
  return rows;
}

namespace {

// The directories each on-disk kind keeps open at most, and the files of
// each.
constexpr size_t kServedItems = 64;
// At the ceiling one kind keeps 64 x 32 = 2048 files open, and the two on-disk kinds together
// 4096.
constexpr size_t kServedFiles = 32;

// All three conditions count: a parameterised document that is not being configured is still
// served as rendered output.
bool parameterConfiguration(const worker::AppSpec& spec) {
  return spec.Mode == AppMode::XdmStatic && spec.HasParameters && spec.ConfigureParameters;
}

class service final : public Service {
 public:
  service(std::shared_ptr<common::AppSpecAuthorizer> authorizer, std::shared_ptr<const Handlers> handlers,
          std::shared_ptr<const WebsocketOriginCheck> websocketOrigin)
      : authorizer_(std::move(authorizer)), handlers_(std::move(handlers)), websocketOrigin_(std::move(websocketOrigin)) {}

  bool CanHandle(const http::Request&, const RequestEnv& env) override { return env.AppSpec != nullptr; }

  Status Authorize(http::Request& r, RequestEnv& env) override {
    HY_TRY(authorizer_->Authorize(env.User(), *env.AppSpec, true));
    if (websocketOrigin_) return websocketOrigin_->Check(r, env);
    return {};
  }

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) override {
    const worker::AppSpec& spec = *env.AppSpec;
    const bool configuring = parameterConfiguration(spec);
    // The gate runs before the handler is chosen, so an unsupported Python gives 502 even where
    // the missing handler would have given 501.
    if (spec.Mode.IsWorkerApp() || configuring) {
      if (auto s = CheckUnsupportedRuntime(spec); !s) {
        return Unexpected(cerrors::NewDescriptiveError(502, "Unsupported Content", s.error().Message()));
      }
    }
    // This names a field of Handlers, not the handler in it: null here means the mode is unknown,
    // while a null handler further down means a known mode that this build cannot serve.
    std::shared_ptr<RequestHandler> Handlers::*slot = nullptr;
    Blocking blocking = Blocking::kMay;
    if (configuring) {
      slot = &Handlers::brisca;
    } else {
      auto row = std::ranges::find(HandlerRows(), spec.Mode, &HandlerRow::mode);
      if (row != HandlerRows().end()) {
        slot = row->handler;
        blocking = row->blocking;
      }
    }
    if (slot == nullptr) {
      return Unexpected(Errorf("unknown content type: %d (%s)", spec.Mode.Number(),
                                       worker::apptypes::AppModeToString(spec.Mode)));
    }
    const auto& h = (*handlers_).*slot;
    if (!h) {
      return Unexpected(cerrors::NewDescriptiveError(
          501, "Unsupported Content",
          Sprintf("Serving %s content is not included in this build.", worker::apptypes::AppModeToString(spec.Mode))));
    }
    // Asked only once a handler is known to exist, so the error answers above never need a thread
    // that may wait. A failure here returns before the handler has touched the response.
    if (blocking == Blocking::kMay) HY_TRY(BlockingFromHere());
    return h->HandleRequest(w, r, env);
  }

 private:
  std::shared_ptr<common::AppSpecAuthorizer> authorizer_;
  std::shared_ptr<const Handlers> handlers_;
  std::shared_ptr<const WebsocketOriginCheck> websocketOrigin_;
};

}  // namespace

Status CheckUnsupportedRuntime(const worker::AppSpec& spec) {
  if (spec.PyVersion.empty() || spec.PyVersion == "unknown") return {};
  // The answer depends on the text alone, and a thread's requests mostly
  // name the same version: keep the last one.
  thread_local std::string lastVersion;
  thread_local Status lastAnswer;
  // Empty text has already returned, so the initial empty lastVersion cannot match and give out an
  // answer that was never computed.
  if (spec.PyVersion == lastVersion) return lastAnswer;
  Status answer;
  if (auto v = versioning::ParseVersion(spec.PyVersion); !v) {
    answer = Unexpected(v.error());
  } else {
    answer = python::CheckSupportedPythonVersion(*v);
  }
  // Failures are kept too, for unparsable text as well as for unsupported versions.
  lastVersion = spec.PyVersion;
  lastAnswer = answer;
  return answer;
}

std::shared_ptr<Service> NewService(std::shared_ptr<common::AppSpecAuthorizer> authorizer,
                                    std::shared_ptr<const Handlers> handlers,
                                    std::shared_ptr<const WebsocketOriginCheck> websocketOrigin) {
  return std::make_shared<service>(std::move(authorizer), std::move(handlers), std::move(websocketOrigin));
}

Result<ServiceFactory> NewServiceFactory(const ServiceOptions& o) {
  HY_TRY_ASSIGN(auto unsupported, ondisk::NewUnsupportedContentHandler(o.mimeTypePrefixes));
  auto handlers = std::make_shared<Handlers>();
  // Each kind keeps the directories of as many items as the descriptors
  // allow: about an eighth of them, the connections having the rest.
  auto dirs = [&o] {
    struct rlimit rl {};
    size_t items = kServedItems;
    // Each kind takes a sixteenth, and the two make up the eighth. A soft limit of 1024 gives 1024
    // / 16 / 32 = 2 items; 256 gives 0, raised to 1; 65536 gives 128, cut to 64. Without a limit,
    // or when the call fails, 64 stands.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      items = std::clamp<size_t>(static_cast<size_t>(rl.rlim_cur) / 16 / kServedFiles, 1, kServedItems);
    }
    return std::make_shared<ondisk::ServedDirs>(o.contentRecords, items, kServedFiles);
  };
  // dirs() runs once per handler, so the two kinds share neither their open directories nor their
  // quota.
  handlers->rendered = ondisk::NewHandler(rendered::NewCustomizer(o.instrument, o.emitter, o.logger), o.logger,
                                          unsupported, o.frameOptions, dirs());
  handlers->staticsite = ondisk::NewHandler(staticsite::NewCustomizer(o.instrument, o.logger), o.logger, unsupported,
                                            o.frameOptions, dirs());
  handlers->api = o.api;
  handlers->brisca = o.brisca;
  handlers->tensorflow = o.tensorflow;
  handlers->proxied = o.proxied;
  // Logged per mode, not per handler: a null brisca alone gives four lines.
  for (const auto& row : HandlerRows()) {
    if (!((*handlers).*row.handler)) {
      o.logger->Infof("Not built yet: handler for %s content", worker::apptypes::AppModeToString(row.mode));
    }
  }
  // The service keeps nothing of a request, so one serves them all.
  return ServiceFactory(
      [svc = NewService(o.authorizer, std::shared_ptr<const Handlers>(handlers), o.websocketOrigin)]() { return svc; });
}

}  // namespace halyard::services::content
