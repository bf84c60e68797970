// Ties the OAuth integrations a bundle's manifest asks for to its content
// when the bundle is activated.
#pragma once

#include <memory>
#include <string_view>

#include "api/oauth/associations/helpers/helpers.h"
#include "auth/oauth2/templates.h"
#include "deploy/deploy_process.h"
#include "manifest/manifest.h"
#include "store/oauth_integrations.h"
#include "store/store.h"
#include "zqlog/logger.h"

namespace halyard::deploy {

extern const Error oAuthIntegrationListFailedErr;
extern const Error oAuthAssociationListFailedErr;
extern const Error oAuthAssociationAddFailedErr;
extern const Error oAuthTemplateRetrievalFailedErr;
extern const Error oAuthAuthTypeRetrievalFailedErr;
extern const Error oAuthInvalidNamePatternErr;
extern const Error oAuthInvalidDescPatternErr;

// For each request the first configured integration that fits it; the
// integrations new to the content must pass the auth-type rule and, with
// EarlyAccess.IntegrationACL on, the deploying user's permission. Existing
// associations stay; nothing is written unless every step passes.
std::shared_ptr<IntegrationAssociator> NewIntegrationAssociator(
    std::shared_ptr<const auth::oauth2::OAuthTemplateStore> tstore, std::shared_ptr<store::Store> cstore,
    std::shared_ptr<zqlog::Logger> logger,
    std::shared_ptr<const api::oauth::associations::helpers::AuthTypeEnforcer> authTypeEnforcer);

// The server's associator: the built-in templates and the enforcer over
// that store.
std::shared_ptr<IntegrationAssociator> NewServerIntegrationAssociator(std::shared_ptr<store::Store> cstore,
                                                                      std::shared_ptr<zqlog::Logger> logger);

// Whether the integration fits the request (exported for tests).
[[nodiscard]] Result<bool> integrationMatches(const auth::oauth2::OAuthTemplateStore& templates,
                                              zqlog::Logger& logger, const manifest::IntegrationRequest& request,
                                              const store::OAuthIntegrationRecord& integration);

// An empty pattern matches; otherwise an unanchored RE2 search, or the
// pattern's compilation error.
[[nodiscard]] Result<bool> regexMatch(std::string_view pattern, std::string_view value);

}  // namespace halyard::deploy
