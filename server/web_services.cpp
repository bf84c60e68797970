#include "server/web_services.h"

#include "project/project.h"
#include "server/web_content.h"
#include "services/extendsession/extendsession.h"
#include "services/ping/ping.h"
#include "services/token/token.h"
#include "tokenmanager/token_manager.h"

namespace halyard::server {

std::shared_ptr<tokenmanager::TokenManager> SharedTokenManager(WebBuild& b) {
  if (!b.tokens) b.tokens = tokenmanager::NewTokenManager(b.cfg->Applications.TokenLifetime.Get());
  return b.tokens;
}

Result<services::ServiceFactory> MakeExtendSessionService(WebBuild& b) {
  return services::extendsession::NewServiceFactory(b.cfg->Server.FrameOptionsContent.Value());
}

Result<services::ServiceFactory> MakeTokenService(WebBuild& b) {
  const config::Configuration& c = *b.cfg;
  if (project::EngineEdition()) {
    return services::token::NewEngineServiceFactory(SharedTokenManager(b), c.Server.FrameOptionsContent.Value());
  }
  auto groups = CredentialsStore(b);
  if (!groups) return Unexpected(errors::New("the token service needs the store"));
  return services::token::NewServiceFactory(std::move(groups), SharedTokenManager(b),
                                            c.Server.FrameOptionsDashboard.Value(),
                                            c.Server.FrameOptionsContent.Value());
}

Result<services::ServiceFactory> MakePingService(WebBuild&) { return services::ping::NewServiceFactory(); }

}  // namespace halyard::server
