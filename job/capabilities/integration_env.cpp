/*
 * Setup looks up the OAuth integrations associated with one content item, renders each one's
 * template with its decrypted settings and merges the resulting variables by name. The merge
 * happens in a local map that replaces values_ only once every integration has rendered, so any
 * failure leaves the helper empty, not half filled.
 */
#include "job/capabilities/integration_env.h"

#include "config/configuration.h"
#include "keysmith/crypt/crypter.h"
#include "project/project.h"
#include "store/guid.h"
#include "store/oauth_integrations.h"

namespace halyard::job::capabilities {

Status IntegrationEnvHelper::Setup(const config::Configuration& cfg, store::StatementRunner& db,
                                   const std::string& contentGUID, const keysmith::crypt::Decrypter& decrypter) {
  // Cleared before the early return, so a helper used a second time does not keep the variables of
  // its previous run.
  values_.clear();
  if (project::EngineEdition() || !cfg.Applications.OAuthIntegrationsEnabled) return Ok();
  auto associations = store::ListOAuthAssociationsForApp(db, store::GUIDFromStringOrNil(contentGUID));
  if (!associations) return Unexpected(associations.error());
  std::map<std::string, std::string> values;
  for (const store::OAuthAssociationRecord& a : *associations) {
    auto integration = store::GetOAuthIntegration(db, a.OAuthIntegrationGuid);
    if (!integration) return Unexpected(integration.error());
    auto tmpl = templates_->GetOAuthTemplate(integration->Template);
    if (!tmpl) return Unexpected(tmpl.error());
    auto rendered = (*tmpl)->Render(integration->Config.Map.value_or(ValueMap{}), decrypter);
    if (!rendered) return Unexpected(rendered.error());
    for (const auto& [name, value] : rendered->Env) values[name] = value;
    // Other types contribute only their template's Env. The names below are set after it, so they
    // replace a template variable of the same name.
    if (rendered->Type != auth::oauth2::AuthType::WorkloadIdentity) continue;
    const std::string guid = integration->Guid.String();
    if (integration->Template == "azure") {
      values["HALYARD_AZURE_INTEGRATION_GUID"] = guid;
    } else if (integration->Template == "vault") {
      values["HALYARD_VAULT_INTEGRATION_GUID"] = guid;
      values["HALYARD_VAULT_TOKEN_URL"] = rendered->TokenURI;
      // Only the first scope becomes the role: "reader writer" gives "reader".
      if (!rendered->Scopes.empty()) values["HALYARD_VAULT_ROLE"] = rendered->Scopes.front();
    } else if (integration->Template == "databricks") {
      values["HALYARD_DATABRICKS_INTEGRATION_GUID"] = guid;
    }
  }
  values_ = std::move(values);
  return Ok();
}

}  // namespace halyard::job::capabilities
