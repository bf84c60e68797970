// The service of every request the filters resolved into a content item:
// the item's access rules, the runtime gate, then the handler of its mode.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/events/multiplexer.h"
#include "services/common/authorizers.h"
#include "services/content/ondisk/instrument.h"
#include "services/content/websocket_origin.h"
#include "services/filter.h"
#include "services/service.h"
#include "store/generations.h"
#include "util/errors.h"
#include "worker/apptypes/app_mode.h"
#include "zqlog/logger.h"

namespace halyard::services::content {

// The handlers by kind; a null one is not in this build.
struct Handlers {
  std::shared_ptr<RequestHandler> brisca;
  std::shared_ptr<RequestHandler> api;
  std::shared_ptr<RequestHandler> tensorflow;
  std::shared_ptr<RequestHandler> rendered;
  std::shared_ptr<RequestHandler> staticsite;
  std::shared_ptr<RequestHandler> proxied;
};

// One row per content mode: which handler serves it, and whether it may
// block (kNever: it answers from the I/O thread what it can, a file served
// before or a hand-off to a running worker, and returns util::ErrWouldBlock
// where it would wait). The parameter configuration of xdm-static
// documents is decided apart, and may block.
struct HandlerRow {
  worker::apptypes::AppMode mode;
  std::shared_ptr<RequestHandler> Handlers::*handler;
  Blocking blocking;
};
const std::vector<HandlerRow>& HandlerRows();

struct ServiceOptions {
  std::shared_ptr<zqlog::Logger> logger;
  std::shared_ptr<common::AppSpecAuthorizer> authorizer;
  std::shared_ptr<ondisk::ResourceInstrument> instrument;
  // May be null.
  std::shared_ptr<metrics::events::Emitter> emitter;
  std::string frameOptions;
  std::vector<std::string> mimeTypePrefixes;
  // The handler of the web-server content modes; null: not served.
  std::shared_ptr<RequestHandler> api;
  // The handler of interactive applications; null: not served.
  std::shared_ptr<RequestHandler> brisca;
  // The handler of model content; null: not served.
  std::shared_ptr<RequestHandler> tensorflow;
  // The handler of proxied content; null: not served.
  std::shared_ptr<RequestHandler> proxied;
  // The Origin rule of websocket upgrades; null: any origin opens one.
  std::shared_ptr<const WebsocketOriginCheck> websocketOrigin;
  // The generation of the content records, by which the on-disk handlers
  // know the files they keep open unchanged; none: each is checked anew.
  std::optional<store::TableGenerations::Stamp> contentRecords;
};

// Builds the on-disk handlers and logs "Not built yet: handler for %s
// content" for every mode whose handler this build lacks. Fails with the
// download page's load error.
[[nodiscard]] Result<ServiceFactory> NewServiceFactory(const ServiceOptions& options);

// The service over handlers as given (tests, and the factory above);
// websocketOrigin may be null.
std::shared_ptr<Service> NewService(std::shared_ptr<common::AppSpecAuthorizer> authorizer,
                                    std::shared_ptr<const Handlers> handlers,
                                    std::shared_ptr<const WebsocketOriginCheck> websocketOrigin = nullptr);

// The Python version check of worker content; PyVersion "" and "unknown"
// pass.
[[nodiscard]] Status CheckUnsupportedRuntime(const worker::AppSpec& spec);

}  // namespace halyard::services::content
