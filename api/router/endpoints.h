// The endpoint packages' factory makers, one explicit list: a route whose
// package and endpoint are not here is inactive and answers like an unknown
// path.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "api/router/invoker/invoker.h"
#include "api/router/route_table.h"
#include "api/router/service.h"
#include "util/errors.h"

namespace halyard::api::tasks::v1 {
class MissReporter;
}

namespace halyard::search {
class Engine;
}

namespace halyard::api::apps::v0 {
struct AppsApi;
}

namespace halyard::api::sharing {
class ContentSharingNotifier;
}

namespace halyard::examples {
class Store;
}

namespace halyard::api::router {

using AnyFactory = std::variant<invoker::InvokerFactory, invoker::LayeredEndpointFactory, invoker::RawInvokerFactory>;

// The objects several endpoints share, made when the first active route
// needs one (while the table is built, on one thread).
class SharedObjects {
 public:
  std::shared_ptr<tasks::v1::MissReporter> MissReporter();
  std::shared_ptr<search::Engine> SearchEngine(std::shared_ptr<store::Store> store);
  // The frame of the unversioned content endpoints, over the services.
  std::shared_ptr<const apps::v0::AppsApi> AppsApi(const RouteServices& services);
  // One for the route table: it copies its mail settings when made.
  std::shared_ptr<sharing::ContentSharingNotifier> SharingNotifier(const RouteServices& services);
  // The one examples store of the three examples routes.
  std::shared_ptr<const ::halyard::examples::Store> Examples();

 private:
  std::shared_ptr<tasks::v1::MissReporter> missReporter_;
  std::shared_ptr<search::Engine> searchEngine_;
  std::shared_ptr<const apps::v0::AppsApi> appsApi_;
  std::shared_ptr<sharing::ContentSharingNotifier> sharingNotifier_;
  std::shared_ptr<const ::halyard::examples::Store> examples_;
};

struct EndpointMaker {
  std::string_view package;
  std::string_view endpoint;
  // Fails when a service the endpoint needs is missing.
  std::function<Result<AnyFactory>(const RouteServices&, SharedObjects&)> make;
  // Only the route of this method, when an endpoint type serves several
  // routes differently; empty for all of them.
  std::string_view method = {};
  // kNever: the endpoint runs on the I/O thread and returns
  // util::ErrWouldBlock from any step that would block; kMay: its requests
  // move to the blocking pool before it runs.
  services::Blocking blocking = services::Blocking::kMay;
  // Only the route of this path (relative to its group), when an endpoint
  // type answers several paths differently; empty for all of them.
  std::string_view path = {};
  // Only the routes of this group, when an endpoint type serves one method
  // in two groups differently; none for every group.
  std::optional<RouteGroup> group = std::nullopt;
};

std::span<const EndpointMaker> EndpointList();

// NewApiService over another list of makers (tests of the route kinds).
[[nodiscard]] Result<std::shared_ptr<ApiService>> NewApiServiceWithEndpoints(const RouteServices& services,
                                                                             std::span<const EndpointMaker> endpoints,
                                                                             std::shared_ptr<zqlog::Logger> logger);

}  // namespace halyard::api::router
