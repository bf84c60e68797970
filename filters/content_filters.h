// The front chain's content filters: the worker a request is pinned to,
// the content item its path names (as an AppSpec), variant configuration
// sessions, on-demand rebuilds of interactive content, thumbnails and the
// browser's client GUID.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "auth/session/cookie_store.h"
#include "config/configuration.h"
#include "manifest/manifest.h"
#include "services/common/authorizers.h"
#include "services/filter.h"
#include "store/store.h"
#include "worker/appspec/factory.h"
#include "worker/rebuild_backoff.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::filters {

inline constexpr const char* kWorkerIdCookie = "halyard.workerid";

services::Filter NewWorkerIdFilter(bool staleWorkerRedirects, bool isolation);
// Whether the worker-id filter can act on r: a worker named in the path
// ("/_w_"), the query or the worker cookie; it passes every other request
// on untouched.
bool MayNameWorker(const http::Request& r, const services::RequestEnv& env);

// Whether the app-spec filter looks r up (its path is no reserved one); it
// passes every other request on untouched.
bool MayNameContent(const http::Request& r, const services::RequestEnv& env);

// cfg is the record captured at web start.
services::Filter NewAppSpecFilter(std::shared_ptr<store::Store> db, std::shared_ptr<const config::Configuration> cfg,
                                  std::shared_ptr<worker::appspec::Factory> factory);
services::Filter NewInjectAppSpecFilter(worker::AppSpecPtr spec);
services::Filter NewConfigureAppSpecFilter(std::shared_ptr<store::Store> db,
                                           std::shared_ptr<const config::Configuration> cfg,
                                           std::shared_ptr<worker::appspec::Factory> factory);
services::Filter NewGUIDFilter(std::shared_ptr<const auth::session::CookieStore> cookies);

// What an asynchronous environment rebuild is started with.
struct RebuildRequest {
  store::AppRecord app;
  manifest::Manifest manifest;
  store::UserRecord owner;
};
// Starts one rebuild in the build manager's own task.
using StartRebuild = std::function<Status(const RebuildRequest&)>;

// Shared with the worker registry's rebuild trigger.
using RebuildBackoff = worker::RebuildBackoff;

// The rebuild of one content record (not ready, not interactive or locked
// pass on; a record already built or building gets the rebuild page).
[[nodiscard]] Status Rebuild(zqlog::Logger& logger, store::StatementRunner& db, RebuildBackoff& backoff,
                             const StartRebuild& start, const store::AppRecord& app);

// Starts rebuilds only for requests the content authoriser lets in.
services::Filter NewRebuildFilter(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<store::Store> db,
                                  std::shared_ptr<services::common::AppSpecAuthorizer> authorizer,
                                  std::shared_ptr<RebuildBackoff> backoff, StartRebuild start);

services::Filter NewThumbnailFilter(std::shared_ptr<services::common::AppSpecAuthorizer> authorizer,
                                    std::shared_ptr<const zqlog::DebugLogger> debug,
                                    std::shared_ptr<zqlog::Logger> logger,
                                    std::function<Result<bool>(std::string_view)> isSVG);

}  // namespace halyard::filters
