// The filter chain and the services of the front handler as data, in the
// order the chain runs and the handler tries them. A row with a maker is
// registered when its condition holds; a row without one is reported as not
// built. To add a component, give its row a maker.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.h"
#include "server/web.h"
#include "services/filter.h"
#include "services/handler.h"
#include "services/service.h"
#include "util/context.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::api::permissions {
class PermissionChecker;
}
namespace halyard::services::common {
class AppSpecAuthorizer;
}
namespace halyard::metrics {
class Metrics;
}
namespace halyard::instrumentation {
class SessionInstrumentFactory;
}
namespace halyard::services::content::ondisk {
class ResourceInstrument;
}
namespace halyard::auth::httpauth {
class AccountGate;
class DeviceTokens;
}
namespace halyard::tokenmanager {
class TokenManager;
}
namespace halyard::proxy {
class RobustServer;
}

namespace halyard::server {

// What the makers build from. Components that several rows share are made
// by the first row that needs them and kept here.
struct WebBuild {
  Context ctx;
  std::shared_ptr<zqlog::Logger> lgr;
  std::shared_ptr<const config::Configuration> cfg;
  std::shared_ptr<branding::Service> branding;
  const WebInputs& in;
  // Region "services".
  std::shared_ptr<zqlog::DebugLogger> servicesDebug;
  // The content permission checker of the API and the content authoriser;
  // made once by SharedPermissionChecker (server/web_auth.h).
  std::shared_ptr<api::permissions::PermissionChecker> permissions = nullptr;
  // The content authoriser; made once by SharedContentAuthorizer
  // (server/web_content.h).
  std::shared_ptr<services::common::AppSpecAuthorizer> contentAuthorizer = nullptr;
  // The per-account turns of password checks, shared by the provider's
  // header and cookie rows so that both count against one account.
  std::shared_ptr<auth::httpauth::AccountGate> loginGate = nullptr;
  // The device tokens those rows read and set, made with the gate; null
  // without the server key.
  std::shared_ptr<const auth::httpauth::DeviceTokens> loginDevices = nullptr;
  // The metrics bus of step 4; null without a main bus.
  std::shared_ptr<metrics::Metrics> metrics = nullptr;
  // Step 13's, for the content service; null before it.
  std::shared_ptr<services::content::ondisk::ResourceInstrument> resourceInstrument = nullptr;
  // One instrument per interactive session, over the usage hub.
  std::shared_ptr<instrumentation::SessionInstrumentFactory> sessionInstruments = nullptr;
  // The identity tokens of the token service and the SockJS filters; made
  // once by SharedTokenManager (server/web_services.h).
  std::shared_ptr<tokenmanager::TokenManager> tokens = nullptr;
  // Work that outlives a request joins the group shutdown waits for.
  util::WaitGroup* tasks = nullptr;
  // The reconnecting-session server of the content SockJS filter; null when
  // Client.ReconnectTimeout switches reconnection off.
  std::shared_ptr<proxy::RobustServer> robust = nullptr;
};

using FilterMaker = Result<services::Filter> (*)(WebBuild&);
using ServiceMaker = Result<services::ServiceFactory> (*)(WebBuild&);
using RowCondition = bool (*)(const WebBuild&);

struct FilterRow {
  int number;
  // "%s" stands for the authentication provider's name.
  std::string_view name;
  bool serverOnly;
  // kNever: the filter runs on the I/O thread and returns
  // util::ErrWouldBlock wherever it would block; kMay: the request moves to
  // the blocking pool before it.
  services::Blocking blocking;
  // Null: always.
  RowCondition when;
  // Null: not built.
  FilterMaker make;
  // The fatal text of a failing maker, with the error as "%s"; empty for
  // the error alone.
  std::string_view fatal;
  // The requests the filter can act on (services::FilterApplies); null:
  // every request.
  services::FilterApplies applies = nullptr;
  // Whether, under b's settings as its maker reads them, the filter acts on
  // no request at all: it is then registered with a hint that refuses
  // every one. Null: it may act.
  RowCondition idle = nullptr;
};

struct ServiceRow {
  int number;
  std::string_view name;
  bool serverOnly;
  // As a filter row's: Authorize and HandleRequest of a kMay service never
  // run on the I/O thread.
  services::Blocking blocking;
  RowCondition when;
  ServiceMaker make;
  std::string_view fatal;
  // As a filter row's, for CanHandle.
  services::ServiceApplies applies = nullptr;
};

const std::vector<FilterRow>& FilterRows();
const std::vector<ServiceRow>& ServiceRows();

// The hint of an idle filter row: no request, but every one while the
// session region's debug texts are on (the authentication steps log their
// passing on there).
bool IdleFilterHint(const http::Request& r, const services::RequestEnv& env);

// The row's name with the provider's name in place of "%s".
std::string RowName(std::string_view name, const WebBuild& b);

// Registers the rows numbered from..to whose condition holds (server-only
// rows only in the server); rows without a maker are added to notBuilt by
// name. A maker's failure is fatal with the row's text.
void RegisterFilterRows(services::Handler& h, WebBuild& b, const std::vector<FilterRow>& rows, int from, int to,
                        std::vector<std::string>& notBuilt);
void RegisterServiceRows(services::Handler& h, WebBuild& b, const std::vector<ServiceRow>& rows, int from, int to,
                         std::vector<std::string>& notBuilt);

}  // namespace halyard::server
