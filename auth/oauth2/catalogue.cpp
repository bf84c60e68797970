/*
 * Builds the list of integration templates, one for each provider or flow. A template pairs the
 * settings an administrator fills in (options with fixed choices, fields with free text) with
 * texts that turn those settings into client data, endpoints, scopes and environment variables.
 * The two halves are joined by setting name alone: "client_id" in a field is what {{ .client_id }}
 * and the visibility conditions refer to, so a rename must reach all of them. Builders start from
 * base or flowOnly, or from a family such as microsoft or google, and then replace the members
 * that differ.
 */
#include "auth/oauth2/catalogue.h"

#include <string>
#include <utility>

#include "auth/oauth2/outside_hosts.h"

// The tables below name only the members a setting uses and leave the rest at
// their defaults, which is what designated initializers are for.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace halyard::auth::oauth2 {

namespace {

using visibility::Node;
using S = std::string;
using TT = std::shared_ptr<const util::TextTemplate>;

// Conditions under which options and fields apply.
Node authTypeIs(const char* t) { return Node::Leaf("auth_type", t); }
// Here and in the conditions below, the text must equal a value offered by the auth_type option,
// letter for letter; a misspelt one would simply not hold.
Node condA() { return authTypeIs("Viewer"); }
// Tests both settings, because auth_mode matters to the Viewer flow alone and several templates
// show it only there.
Node condC() { return Node::Op(visibility::kAnd, {condA(), Node::Leaf("auth_mode", "Confidential")}); }
// When a client secret is needed. Viewer with Public gives false, Viewer with Confidential gives
// true, Service Account gives true whatever auth_mode holds, and Workload Identity gives false.
Node condB() { return Node::Op(visibility::kOr, {condC(), authTypeIs("Service Account")}); }
// Defined by exclusion, so an auth type added to a template later would count as included. condE
// names its two types and would leave a new one out.
Node condD() { return Node::Op(visibility::kNot, {authTypeIs("Workload Identity")}); }
Node condE() { return Node::Op(visibility::kOr, {condA(), authTypeIs("Service Account")}); }
Node condF() { return authTypeIs("GitHub App"); }
// The exact opposite of condD: in the custom template the two split the fields between workload
// identity and the flows that use a client.
Node condG() { return authTypeIs("Workload Identity"); }

const char* const kS1 = "Use the \"Confidential\" Authentication Mode if your OAuth application requires a Client Secret.";
const char* const kS2 =
    "Scopes define the permissions available to a user. These are entered as a list, separated by spaces.";
// Some templates append a sentence on a further flow to this text. The appended part has to bring
// its own leading space.
const char* const kS3 =
    "The authentication type indicates which OAuth flow is used by this integration. The \"Viewer\" authentication "
    "type corresponds to the Authorization Code flow. The \"Service Account\" authentication type corresponds to the "
    "Client Credentials flow.";
const char* const kS4 = "Only the \"Confidential\" Authentication Mode is allowed when authenticating with Google.";
const char* const kS5 =
    "The unique identifier of the OAuth application in Google. Obtain this value from your Google administrator.";
const char* const kS6 =
    "A secret string that the OAuth application uses to prove its identity when requesting a token. Obtain this "
    "secret from your Google administrator.";
const char* const kS7 =
    "The unique identifier of the organization in Azure (Microsoft Entra ID). Obtain this value from your Azure "
    "(Microsoft Entra ID) administrator.";
const char* const kS8 =
    "The unique identifier of the OAuth application in Azure (Microsoft Entra ID). Obtain this value from your Azure "
    "(Microsoft Entra ID) administrator.";
const char* const kS9 =
    "A secret string that the OAuth application uses to prove its identity when requesting a token. Sometimes "
    "referred to as an application password. Obtain this secret from your Azure (Microsoft Entra ID) administrator.";
const char* const kS10 =
    "The unique identifier of the organization within Microsoft Entra. Obtain this value from your Microsoft Entra or "
    "SharePoint Online administrator. ";
const char* const kS11 =
    "The unique identifier of the registered application in Microsoft Entra. Obtain this value from your Microsoft "
    "Entra administrator.";
const char* const kS12 =
    "A secret string that the registered application uses to prove its identity when requesting a token. Sometimes "
    "referred to as an application password. Obtain this secret from your Microsoft Entra administrator.";
const char* const kS13 =
    "Specify the maximum authorization role that can be granted to the API key generated for the user viewing the "
    "content. This will not surpass that user's current role.";
const char* const kS14 = "Client secret mode determines how to authenticate when using a client secret.";
const char* const kS15 =
    "Use \"Proof Key for Code Exchange\" (PKCE) for authorization code grants. It is recommended to leave this "
    "enabled.";
const char* const kS16 =
    "The unique identifier of the OAuth application. Obtain this value from your OAuth application administrator.";
const char* const kS17 =
    "A secret string that the OAuth application uses to prove its identity when requesting a token. Sometimes "
    "referred to as an application password. Obtain this secret from your OAuth application administrator.";
// The default named here is repeated in the vault and custom fields and in vault's Subject text;
// change them together.
const char* const kS18 = "The subject claim for the token. Defaults to \"halyard\" if not specified.";

// The doubled backslash is C++ escaping, so the expression itself holds \-. The plus sign asks for
// at least one character, so the pattern does not match an empty text.
const char* const kAlnumHyphen = "^[a-zA-Z0-9\\-]+$";
const char* const kAlnumHyphenDesc = "is alphanumeric with hyphens allowed.";
const char* const kURLNoSlash = "^https?://.*[^/]$";
const char* const kURLNoSlashDesc =
    "must begin with 'https://' or 'http://' and does not include a trailing slash.";
// Used for Vault's auth path and role. It admits no slash, so the auth path stays one segment of
// the login URL.
const char* const kAlnumHyphenUnderscore = "^[a-zA-Z0-9_-]+$";
const char* const kAlnumHyphenUnderscoreDesc = "is alphanumeric with hyphens and underscores allowed.";

const char* const kAuthTypeText = "{{ .auth_type }}";
const char* const kClientIDText = "{{ .client_id }}";
// The nil test covers choices under which the secret does not apply, such as a public client: the
// text then renders empty.
const char* const kGuardedSecretText = "{{ if ne .client_secret nil }}{{ .client_secret }}{{ end }}";
const char* const kScopesText = "{{ .scopes }}";
// For templates that hide the scopes field under some auth type. Those whose scopes always apply
// can use the plain text above.
const char* const kGuardedScopesText = "{{ if ne .scopes nil }}{{ .scopes }}{{ end }}";

// The result is HTML and neither argument is escaped, so both must be valid markup already. page
// becomes the last part of the guide's path, and the link is relative to the page that shows it.
// The sentence needs its own full stop, since " See the" follows directly.
S describe(const S& sentence, const S& page) {
  return sentence + " See the <a href=\"../__docs__/admin/integrations/oauth-integrations/" + page +
         "/\" style=\"font-weight:600\" target=\"_blank\">Admin Guide</a> to learn more.";
}

// Neither the address nor the title is escaped; callers pass constants.
S link(std::string_view url, const S& title) {
  return "<a href=\"" + S(url) + "\" style=\"font-weight:600\" target=\"_blank\">" + title + "</a>";
}

// order is one numbering shared by a template's options and fields. In the microsoft family the
// options take 1 and 4 and the fields 2, 3, 5 and 6, so the two lists interleave. An empty vis
// sets no condition. def should be one of values; nothing here checks it.
OAuthTemplateOption select(S name, S label, uint32_t order, std::vector<S> values, S def, std::optional<Node> vis,
                           S description) {
  return OAuthTemplateOption{.Name = std::move(name),
                             .Description = std::move(description),
                             .Order = order,
                             .Label = std::move(label),
                             .VisibilityExpression = std::move(vis),
                             .Type = OAuthTemplateOptionType::Select,
                             .Values = std::move(values),
                             .Default = Value(std::move(def))};
}

// Unlike select it sets no Values, and its default is a real bool instead of text.
OAuthTemplateOption boolean(S name, S label, uint32_t order, bool def, std::optional<Node> vis, S description) {
  return OAuthTemplateOption{.Name = std::move(name),
                             .Description = std::move(description),
                             .Order = order,
                             .Label = std::move(label),
                             .VisibilityExpression = std::move(vis),
                             .Type = OAuthTemplateOptionType::Bool,
                             .Default = Value(def)};
}

// Often filled by position, so the order of members matters: in {pattern, description, "", true,
// true} the empty text holds the place of the default, and the two flags are secret and multiline.
// Inserting a member in the middle would shift the meaning of those lists.
struct FieldSpec {
  S pattern;  // empty: no validation
  S patternDescription;
  S def;
  // Off unless asked for, so a field that takes a credential has to set it.
  bool secret = false;
  bool multiline = false;
};

// Moves the default and the description out of spec but leaves pattern untouched, which is why
// pattern can still be read after f is built. Without a pattern, Validation keeps its initial
// state.
OAuthTemplateField field(S name, S label, uint32_t order, std::optional<Node> vis, S description, FieldSpec spec = {}) {
  OAuthTemplateField f{.Name = std::move(name),
                       .Description = std::move(description),
                       .Order = order,
                       .Label = std::move(label),
                       .VisibilityExpression = std::move(vis),
                       .Default = std::move(spec.def),
                       .ValidationDescription = std::move(spec.patternDescription),
                       .Secret = spec.secret,
                       .Multiline = spec.multiline};
  // Space to tilde is the range of printable ASCII, and the star lets the empty text pass. The
  // comparison is by spelling: this exact text takes the ready-made expression, while an
  // equivalent one written differently is compiled separately below.
  if (spec.pattern == "^[ -~]*$") {
    f.Validation = RegexpVSCHAR();
  } else if (!spec.pattern.empty()) {
    f.Validation = MustCompile(spec.pattern);
  }
  return f;
}

// Fills the spec by position, with an empty default before the secret flag. Callers can replace
// the description, but the pattern stays the same.
FieldSpec printable(bool secret = false, S description = S(kRegexpVSCHARDescription)) {
  return {S(kRegexpVSCHARPattern), std::move(description), "", secret};
}

TT tmpl(const char* name, const S& text) { return MustTemplate(name, text); }

// The members every template has, with their usual texts.
std::shared_ptr<OAuthTemplate> base(S id, S name, S description) {
  // The template stays mutable while a builder works on it. Most builders return it as a pointer
  // to const, which ends the changes.
  auto t = std::make_shared<OAuthTemplate>();
  t->Id = std::move(id);
  t->Name = std::move(name);
  t->Description = std::move(description);
  t->AuthType = tmpl("AuthType", kAuthTypeText);
  t->ClientID = tmpl("ClientID", kClientIDText);
  t->ClientSecret = tmpl("ClientSecret", kGuardedSecretText);
  // Both endpoints start out empty. Builders with an authorization server replace them; those
  // built on flowOnly keep the empty authorization text.
  t->AuthorizationURI = tmpl("AuthorizationURI", "");
  t->TokenURI = tmpl("TokenURI", "");
  // A fixed text, not a template. Builders that let the administrator choose the method put a
  // template here instead.
  t->TokenEndpointAuthMethod = S("client_secret_post");
  t->Scopes = tmpl("Scopes", kScopesText);
  t->UsePKCE = BoolMember(true);
  return t;
}

// A template that only names its flow: no client, no endpoints.
std::shared_ptr<OAuthTemplate> flowOnly(S id, S name, S description, const char* authType) {
  // Starts from base and takes back what belongs to an OAuth client. Scopes is not cleared and
  // still reads .scopes, so each caller sets its own; a new caller without a scopes field must do
  // the same.
  auto t = base(std::move(id), std::move(name), std::move(description));
  // authType is template text. A plain name such as "Visitor API Key" renders as itself, while
  // vault passes the text that reads the auth_type setting.
  t->AuthType = tmpl("AuthType", authType);
  t->ClientID = tmpl("ClientID", "");
  t->ClientSecret = tmpl("ClientSecret", "");
  t->TokenEndpointAuthMethod = S();
  // Leaves the member without a value, which is not the same as setting it to false.
  t->UsePKCE.reset();
  return t;
}

// What differs between the Microsoft integrations. Callers use designated initializers, which C++
// requires in the order of declaration, so moving a member here breaks them. Members left out are
// empty.
struct MicrosoftSpec {
  const char* id;
  const char* name;
  const char* sentence;
  std::vector<S> authTypes;
  std::vector<S> authModes;
  // Left empty, the secret field has no condition and applies to each auth type. Azure OpenAI uses
  // this: it offers Viewer and Service Account with the Confidential mode alone, and both need a
  // secret.
  std::optional<Node> secretApplies;
  std::optional<Node> scopesApplies;
  S scopesDefault;
  S authTypeDescription;
  S tenantDescription, clientDescription, secretDescription, scopesDescription;
};

// Gives the family two options and four fields in a fixed order, plus endpoints on the common
// login host. The spec is taken by value and copied into the template, so the caller keeps no tie
// to it.
std::shared_ptr<const OAuthTemplate> microsoft(MicrosoftSpec m) {
  auto t = base(m.id, m.name, describe(m.sentence, "microsoft"));
  // The defaults are fixed, so authTypes must contain "Viewer" and authModes "Confidential". The
  // mode is asked for under Viewer only.
  t->Options = {select("auth_type", "Authentication Type", 1, m.authTypes, "Viewer", std::nullopt, m.authTypeDescription),
                select("auth_mode", "Authentication Mode", 4, m.authModes, "Confidential", condA(), kS1)};
  t->Fields = {field("tenant_id", "Tenant ID", 2, std::nullopt, m.tenantDescription, {kAlnumHyphen, kAlnumHyphenDesc}),
               field("client_id", "Client ID", 3, std::nullopt, m.clientDescription, {kAlnumHyphen, kAlnumHyphenDesc}),
               field("client_secret", "Client Secret", 5, m.secretApplies, m.secretDescription, {.secret = true}),
               field("scopes", "Scopes", 6, m.scopesApplies, m.scopesDescription, {.def = m.scopesDefault})};
  // Only the host is filled in now; {{ .tenant_id }} stays in the text until rendering. A tenant
  // "my-tenant" gives the path /my-tenant/oauth2/v2.0/token. The tenant pattern admits letters,
  // digits and hyphens, so the value cannot add a path segment.
  const S login = "https://" + S(kMicrosoftLoginHost) + "/{{ .tenant_id }}/oauth2/v2.0/";
  t->AuthorizationURI = tmpl("AuthorizationURI", login + "authorize");
  t->TokenURI = tmpl("TokenURI", login + "token");
  return t;
}

// Filled by position in BuildCatalogue. The first four members share one type, so swapping two of
// them would compile without complaint and mix up the texts.
struct GoogleSpec {
  const char* id;
  const char* name;
  const char* sentence;
  const char* authTypeDescription;
  S scopesDefault;
  S scopesDescription;
};

// The family has one auth type and one auth mode, so no setting depends on another and no field
// has a visibility condition. The members differ in name, texts and default scopes.
std::shared_ptr<const OAuthTemplate> google(const GoogleSpec& g) {
  auto t = base(g.id, g.name, describe(g.sentence, "google"));
  t->Options = {select("auth_type", "Authentication Type", 1, {"Viewer"}, "Viewer", std::nullopt, g.authTypeDescription),
                select("auth_mode", "Authentication Mode", 4, {"Confidential"}, "Confidential", std::nullopt, kS4)};
  // Goes into both the pattern and its description, so the rule and the explanation shown for it
  // stay in step.
  const S suffix(kGoogleClientIDSuffix);
  t->Fields = {
      field("client_id", "Client ID", 2, std::nullopt, kS5,
            {"^[a-zA-Z0-9\\-]+\\." + suffix + "$", "is alphanumeric with hyphens allowed and must end in ." + suffix}),
      field("client_secret", "Client Secret", 3, std::nullopt, kS6,
            {"^[a-zA-Z0-9\\-\\_]+$", "is alphanumeric with hyphens and underscores allowed.", "", true}),
      field("scopes", "Scopes", 5, std::nullopt, g.scopesDescription, {.def = g.scopesDefault})};
  // With a single choice the flow is a constant, so it does not depend on the auth_type setting
  // being present.
  t->AuthType = S("Viewer");
  t->AuthorizationURI = tmpl("AuthorizationURI", S(kGoogleAuthorizationURL));
  t->TokenURI = tmpl("TokenURI", S(kGoogleTokenURL));
  return t;
}

// path begins with a slash. A template with two scopes joins two results with a space, the
// separator between OAuth scopes.
S googleScope(std::string_view path) { return S(kGoogleScopeBase) + S(path); }

// Opens a condition that each user must close with {{ end }}. Whatever lies between renders as
// empty text under any other auth type.
const char* const kWorkloadIf = "{{ if eq .auth_type \"Workload Identity\" }}";

std::shared_ptr<const OAuthTemplate> azure() {
  // The cast is allowed because base created the object as non-const and nothing else holds it
  // yet. It lets azure add members that the rest of the family does without.
  auto t = std::const_pointer_cast<OAuthTemplate>(microsoft({
      .id = "azure",
      .name = "Azure",
      .sentence = "Integrate with services that use Azure (Microsoft Entra ID) authentication.",
      .authTypes = {"Viewer", "Service Account", "Workload Identity"},
      .authModes = {"Confidential", "Public"},
      .secretApplies = condB(),
      .scopesApplies = condD(),
      .scopesDefault = "offline_access openid profile email",
      .authTypeDescription = S(kS3) + " The \"Workload Identity\" authentication type enables workload identity "
                                      "federation.",
      .tenantDescription = kS7,
      .clientDescription = kS8,
      .secretDescription = kS9,
      .scopesDescription = kS2,
  }));
  // Under Viewer or Service Account this renders empty, and so do Subject and the two environment
  // variables below. Under Workload Identity they carry the audience, the fixed subject "halyard",
  // and the tenant and client ids.
  t->Audience = tmpl("Audience", S(kWorkloadIf) + S(kAzureWorkloadIdentityAudience) + "{{ end }}");
  t->Subject = tmpl("Subject", S(kWorkloadIf) + "halyard{{ end }}");
  t->Env = {{"AZURE_TENANT_ID", tmpl("AzureTenantID", S(kWorkloadIf) + "{{ .tenant_id }}{{ end }}")},
            {"AZURE_CLIENT_ID", tmpl("AzureClientID", S(kWorkloadIf) + "{{ .client_id }}{{ end }}")}};
  return t;
}

std::shared_ptr<const OAuthTemplate> databricks() {
  auto t = base("databricks", "Databricks", describe("Integrate with a Databricks workspace.", "databricks"));
  t->Options = {
      select("auth_type", "Authentication Type", 1, {"Viewer", "Service Account", "Workload Identity"}, "Viewer",
             std::nullopt,
             S(kS3) + " The \"Workload Identity\" authentication type uses OIDC tokens for file-based authentication."),
      select("auth_mode", "Authentication Mode", 4, {"Confidential", "Public"}, "Confidential", condA(), kS1)};
  // Under Workload Identity neither condB nor condE holds, so the secret and the scopes drop out
  // and host and client id remain. Under Viewer with Public the secret drops out but the scopes
  // stay.
  t->Fields = {
      field("workspace_host", "Workspace Hostname", 2, std::nullopt,
            "A workspace is a Databricks deployment that functions as an environment for your team to access "
            "Databricks assets. Obtain this value from your Databricks account administrator."),
      field("client_id", "Client ID", 3, std::nullopt,
            "The unique identifier of the OAuth application in Databricks. Obtain this value from your Databricks "
            "account administrator.",
            {kAlnumHyphen, kAlnumHyphenDesc}),
      field("client_secret", "Client Secret", 5, condB(),
            "A secret string that the OAuth application uses to prove its identity when requesting a token. Sometimes "
            "referred to as an application password. Obtain this secret from your Databricks account administrator.",
            {.secret = true}),
      field("scopes", "Scopes", 6, condE(), kS2, {.def = "all-apis sql offline_access openid profile email"})};
  t->AuthorizationURI = tmpl("AuthorizationURI", "https://{{ .workspace_host }}/oidc/oauth2/v2.0/authorize");
  t->TokenURI = tmpl("TokenURI", "https://{{ .workspace_host }}/oidc/oauth2/v2.0/token");
  // Replaces the plain text from base, since the scopes field does not apply under Workload
  // Identity.
  t->Scopes = tmpl("Scopes", kGuardedScopesText);
  // The host is given under each auth type, while the client id and the auth type variable have a
  // value for Workload Identity alone.
  t->Env = {{"DATABRICKS_HOST", tmpl("DatabricksHost", "https://{{ .workspace_host }}")},
            {"DATABRICKS_CLIENT_ID", tmpl("DatabricksClientID", S(kWorkloadIf) + "{{ .client_id }}{{ end }}")},
            {"DATABRICKS_AUTH_TYPE", tmpl("DatabricksAuthType", S(kWorkloadIf) + "file-oidc{{ end }}")}};
  return t;
}

// Serves two kinds of application through one template. Viewer uses an OAuth App with client id
// and secret; GitHub App uses an installation id and a private key and gets its token from another
// endpoint. The client id is common to both, and so is the optional enterprise host.
std::shared_ptr<const OAuthTemplate> github() {
  auto t = base("github", "GitHub", describe("Integrate with GitHub using an OAuth App or GitHub App.", "github"));
  t->Options = {
      select("auth_type", "Authentication Type", 1, {"Viewer", "GitHub App"}, "Viewer", std::nullopt,
             "The \"Viewer\" authentication type uses OAuth Apps for user-delegated access. The \"GitHub App\" "
             "authentication type uses GitHub Apps for service account access."),
      select("auth_mode", "Authentication Mode", 9, {"Confidential"}, "Confidential", condA(),
             "Only the \"Confidential\" Authentication Mode is allowed when authenticating with GitHub OAuth Apps.")};
  // condA and condF split the fields: secret for Viewer; installation, key, repositories and
  // permissions for GitHub App. The key pattern has no end anchor, so it checks the opening PEM
  // line alone, with or without "RSA ". The patterns for repositories, permissions and host also
  // match an empty text, because those settings may stay blank.
  t->Fields = {
      field("client_id", "Client ID", 2, std::nullopt,
            "The Client ID of the GitHub OAuth App or GitHub App. Obtain this value from your GitHub administrator.",
            {"^[0-9a-zA-Z]{20}$",
             "is alphanumeric and 20 characters in length with no spaces or special characters."}),
      field("client_secret", "Client Secret", 3, condA(),
            "A secret string that the OAuth application uses to prove its identity when requesting a token. Sometimes "
            "referred to as an application password. Obtain this secret from your GitHub administrator.",
            {"^[0-9a-zA-Z]{40}$",
             "is alphanumeric and 40 characters in length with no spaces or special characters.", "", true}),
      field("installation_id", "Installation ID", 4, condF(),
            "The Installation ID. Find this in the URL when viewing your installed app, or via the GitHub API.",
            {"^[0-9]+$", "must be a numeric value."}),
      field("private_key", "Private Key", 5, condF(), "The private key (PEM format) generated for your GitHub App.",
            {"^-----BEGIN (RSA )?PRIVATE KEY-----",
             "must be a PEM-encoded RSA private key (PKCS#1 or PKCS#8 format).", "", true, true}),
      field("repositories", "Repositories", 6, condF(),
            "Limit token access to specific repositories by name (space-separated, e.g., repo1 repo2). Leave empty "
            "to access all repositories the app is installed on.",
            {"^[a-zA-Z0-9._ -]*$", "may only contain letters, numbers, dots, underscores, hyphens, and spaces."}),
      field("permissions", "Permissions", 7, condF(),
            "Request a subset of the app's permissions (space-separated name:value pairs, e.g., contents:read "
            "issues:write). Leave empty to use the app's full permissions.",
            {"^[a-z_: ]*$", "may only contain lowercase letters, underscores, colons, and spaces."}),
      field("github_host", "GitHub Enterprise Server", 8, std::nullopt,
            "The host name of your GitHub Enterprise Server, such as github.example.com. Leave empty to use "
            "github.com.",
            {"^(([a-zA-Z0-9]([a-zA-Z0-9\\-]*[a-zA-Z0-9])?)\\.)*([a-zA-Z0-9]([a-zA-Z0-9\\-]*[a-zA-Z0-9])?)$|^$",
             "must be a valid host name without protocol or path, such as github.example.com."})};
  // Opens a condition that the caller continues with {{ else }} and closes with {{ end }}. Both
  // tests are needed, as the host may be unset or set to an empty text, and either means the
  // public service.
  const S hasHost = "{{ if and (ne .github_host nil) (ne .github_host \"\") }}";
  t->AuthorizationURI = tmpl("AuthorizationURI", hasHost + "https://{{ .github_host }}/login/oauth/authorize{{ else }}" +
                                                     S(kGitHubWebURL) + "/login/oauth/authorize{{ end }}");
  t->TokenURI = tmpl(
      "TokenURI", "{{ if eq .auth_type \"GitHub App\" }}" + hasHost + "https://{{ .github_host }}/api/v3{{ else }}" +
                      S(kGitHubAPIURL) + "{{ end }}/app/installations/{{ .installation_id }}/access_tokens{{ else }}" +
                      hasHost + "https://{{ .github_host }}/login/oauth/access_token{{ else }}" + S(kGitHubWebURL) +
                      "/login/oauth/access_token{{ end }}{{ end }}");
  // There is no scopes field here, so the text from base, which reads .scopes, is replaced by an
  // empty constant.
  t->Scopes = S();
  // This and the next two settings exist for GitHub App alone; under Viewer the nil tests make
  // them render empty.
  t->PrivateKey = tmpl("PrivateKey", "{{ if ne .private_key nil }}{{ .private_key }}{{ end }}");
  t->GitHubAppRepositories = tmpl("GitHubAppRepositories", "{{ if ne .repositories nil }}{{ .repositories }}{{ end }}");
  t->GitHubAppPermissions = tmpl("GitHubAppPermissions", "{{ if ne .permissions nil }}{{ .permissions }}{{ end }}");
  return t;
}

std::shared_ptr<const OAuthTemplate> salesforce() {
  auto t = base("salesforce", "Salesforce", describe("Integrate with a Saleforce OAuth2 Application.", "salesforce"));
  t->Options = {
      select("auth_type", "Authentication Type", 1, {"Viewer", "Service Account"}, "Viewer", std::nullopt, kS3),
      select("auth_mode", "Authentication Mode", 4, {"Confidential", "Public"}, "Confidential", condA(),
             "Use \"Confidential\" authentication if \"Require Secret for Web Server Flow\" and \"Require secret for "
             "Refresh Token Flow\" is configured within your Salesforce External Client App OAuth Settings.")};
  // The host setting holds the scheme and has no trailing slash, as the endpoint texts below rely
  // on. Scopes apply to Viewer alone, which narrows them further than the secret, and that is why
  // the Scopes member uses the guarded text.
  t->Fields = {
      field("sf_host_domain", "Salesforce Host Domain", 2, std::nullopt,
            "The Salesforce host domain used within the authorization and token endpoints. Supported forms:<ul>"
            "<li>Salesforce login: https://login.salesforce.com</li>"
            "<li>My Domain: https://example.my.salesforce.com</li>"
            "<li>Experience Cloud site: https://example.my.site.com</li>"
            "<li>Custom URL: https://login.example.com</li>"
            "<li>Sandbox: https://test.salesforce.com or https://example--sandbox.sandbox.my.salesforce.com</li>"
            "</ul>Obtain this value from your Salesforce administrator. ",
            {kURLNoSlash, kURLNoSlashDesc}),
      field("client_id", "Client ID", 3, std::nullopt,
            "The unique identifier from your Salesforce OAuth Settings for API Integration, often referred to as a "
            "Consumer Key. Obtain this value from your Salesforce administrator. ",
            printable()),
      field("client_secret", "Client Secret", 5, condB(),
            "A secret string that the OAuth application uses to prove its identity when requesting a token, referred "
            "to as the Consumer Secret within Salesforce. Obtain this secret from your Salesforce administrator. ",
            printable(true)),
      field("scopes", "Scopes", 6, condA(), kS2, {.def = "refresh_token offline_access api web"})};
  t->AuthorizationURI = tmpl("AuthorizationURI", "{{ .sf_host_domain }}/services/oauth2/authorize");
  t->TokenURI = tmpl("TokenURI", "{{ .sf_host_domain }}/services/oauth2/token");
  t->Scopes = tmpl("Scopes", kGuardedScopesText);
  return t;
}

std::shared_ptr<const OAuthTemplate> snowflake() {
  auto t = base("snowflake", "Snowflake", describe("Integrate with a Snowflake warehouse.", "snowflake"));
  t->Options = {select("auth_type", "Authentication Type", 1, {"Viewer"}, "Viewer", std::nullopt,
                       "Only the \"Viewer\" Authentication Type is supported for Snowflake."),
                select("auth_mode", "Authentication Mode", 4, {"Confidential"}, "Confidential", std::nullopt, kS1)};
  // Auth type and mode offer one choice each, so all four fields apply without a condition.
  t->Fields = {
      field("account_url", "Account URL", 2, std::nullopt,
            "A valid Snowflake account URL. Obtain this value from your Snowflake administrator.",
            {kURLNoSlash, kURLNoSlashDesc}),
      field("client_id", "Client ID", 3, std::nullopt,
            "The unique identifier of the OAuth application in Snowflake. Obtain this value from your Snowflake "
            "administrator.",
            {"^[-a-zA-Z0-9._~+/]+=*$", "is alphanumeric and may contain the characters '._~+/='."}),
      field("client_secret", "Client Secret", 5, std::nullopt,
            "A secret string that the OAuth application uses to prove its identity when requesting a token. Sometimes "
            "referred to as an application password. Obtain this secret from your Snowflake administrator.",
            printable(true)),
      field("scopes", "Scopes", 6, std::nullopt, kS2, {.def = "refresh_token"})};
  t->AuthType = S("Viewer");
  t->AuthorizationURI = tmpl("AuthorizationURI", "{{ .account_url }}/oauth/authorize");
  t->TokenURI = tmpl("TokenURI", "{{ .account_url }}/oauth/token-request");
  // Calls a function inside the template, so the template engine has to know
  // snowflakeAccountFromURL by this name. The variable gets the function's result and not the URL
  // as entered.
  t->Env = {{"SNOWFLAKE_ACCOUNT", tmpl("SnowflakeAccount", "{{ snowflakeAccountFromURL .account_url }}")}};
  return t;
}

std::shared_ptr<const OAuthTemplate> halyardAPI() {
  auto t = flowOnly("halyard", "Halyard API",
                    describe("Integrate with the Halyard API through visitor-scoped, ephemeral API Keys.", "halyard"),
                    "Visitor API Key");
  t->Options = {
      select("max_role", "Max Role", 1, {"Viewer", "Publisher", "Admin"}, "Viewer", std::nullopt, kS13)};
  // The chosen role travels in the Scopes member, as this flow has no OAuth scopes of its own. The
  // option's values therefore have to be role names.
  t->Scopes = tmpl("Scopes", "{{ .max_role }}");
  return t;
}

std::shared_ptr<const OAuthTemplate> aws() {
  auto t = base("aws", "Amazon Web Services",
                describe("Integrate with Amazon Web Services using an OIDC-compliant identity provider.", "aws"));
  // The secret mode depends on condC and not condB: Service Account asks for no client secret
  // here, in contrast to the custom template, where it does.
  t->Options = {
      select("auth_type", "Authentication Type", 1, {"Viewer", "Service Account"}, "Viewer", std::nullopt,
             "The authentication type indicates which OAuth flow is used by this integration. The \"Viewer\" "
             "authentication type corresponds to the Authorization Code flow with a subsequent AWS role assumption. "
             "The \"Service Account\" authentication type corresponds to a workload identity flow with a subsequent "
             "AWS role assumption."),
      select("auth_mode", "Authentication Mode", 5, {"Confidential", "Public"}, "Confidential", condA(), kS1),
      select("token_endpoint_auth_method", "Client Secret Mode", 7, {"client_secret_basic", "client_secret_post"},
             "client_secret_post", condC(), kS14),
      boolean("use_pkce", "Use PKCE", 9, true, condA(), kS15)};
  // Viewer fills in the identity provider and client settings and then the role; Service Account
  // is left with role, region and duration. The region pattern takes one or two middle parts, so
  // both us-east-1 and us-gov-west-1 match. The duration pattern spells out 900 to 43200 by
  // digits: 900-999, 1000-9999, 10000-39999, 40000-42999, 43000-43199 and 43200. So 899 and 43201
  // fail.
  t->Fields = {
      field("authorization_uri", "Identity Provider Authorization Endpoint", 2, condA(),
            "A valid OAuth authorization endpoint defined by your identity provider."),
      field("token_uri", "Identity Provider Token Endpoint", 3, condA(),
            "A valid OAuth token endpoint defined by your identity provider."),
      field("client_id", "Client ID", 4, condA(), kS16, printable()),
      field("client_secret", "Client Secret", 6, condC(), kS17, printable(true)),
      field("scopes", "Scopes", 8, condA(), kS2, {.def = "offline_access openid"}),
      field("role_arn", "IAM Role", 10, std::nullopt,
            "Amazon Resource Name for the IAM Role to be assumed by the content.",
            {"^arn:aws(-us-gov)?:iam::", "ARN must describe an IAM Role."}),
      field("sts_region", "STS Region", 11, std::nullopt,
            "Region for the Security Token Service Regional endpoint. The global service region is used by default, "
            "but you may specify a different region if you prefer.",
            {"^[a-z]+(-[a-z]+){1,2}-[0-9]+$", "is a valid AWS region.", "us-east-1"}),
      field("session_duration", "Session Duration (seconds)", 12, std::nullopt,
            "The duration, in seconds, that the temporary credentials are valid for. The default is 3600 seconds (1 "
            "hour).",
            {"^(?:[9][0-9]{2}|[1-9][0-9]{3}|[1-3][0-9]{4}|4[0-2][0-9]{3}|43[01][0-9]{2}|43200)$",
             "is a value between 900 and the maximum session duration for the role. Maximum session duration is 43200 "
             "seconds (12 hours).",
             "3600"})};
  t->AuthorizationURI = tmpl("AuthorizationURI", "{{ .authorization_uri }}");
  t->TokenURI = tmpl("TokenURI", "{{ .token_uri }}");
  // The option applies to a confidential Viewer only; otherwise the nil test gives an empty text
  // in place of the constant from base.
  t->TokenEndpointAuthMethod = tmpl(
      "TokenEndpointAuthMethod", "{{ if ne .token_endpoint_auth_method nil }}{{ .token_endpoint_auth_method }}{{ end }}");
  // Replaces the constant true from base by a reading of the option. The name passed must be that
  // of the boolean above.
  t->UsePKCE = BoolMember(BoolOptionTemplate("use_pkce"));
  t->AwsRoleArn = tmpl("AwsRoleArn", "{{.role_arn}}");
  t->AwsStsRegion = tmpl("AwsStsRegion", "{{.sts_region}}");
  // The field holds text, limited to digits by its pattern, while this member is a number; the
  // name has to match the field.
  t->AwsSessionDuration = IntMember(IntFieldTemplate("session_duration"));
  return t;
}

std::shared_ptr<const OAuthTemplate> foundry() {
  auto t = base("palantir-foundry", "Palantir Foundry",
                describe("Integrate with a Palantir Foundry OAuth2 Application.", "palantir"));
  t->Options = {
      select("auth_type", "Authentication Type", 1, {"Viewer"}, "Viewer", std::nullopt,
             "The authentication type indicates which OAuth flow is used by this integration. The \"Viewer\" "
             "authentication type corresponds to the Authorization Code flow."),
      select("auth_mode", "Authentication Mode", 2, {"Confidential"}, "Confidential", condA(),
             "Only the \"Confidential\" Authentication Mode is allowed when authenticating with Palantir Foundry.")};
  // Despite its name the hostname setting includes the scheme, as its pattern demands, so the
  // endpoint texts below add only a path.
  t->Fields = {
      field("foundry_hostname", "Foundry Hostname", 3, std::nullopt, "The Palantir Foundry hostname. ",
            {kURLNoSlash, kURLNoSlashDesc}),
      field("client_id", "Client ID", 4, std::nullopt,
            "The unique identifier of the OAuth application in Palantir Foundry. Obtain this value from your Palantir "
            "Foundry administrator.",
            printable(false, kAlnumHyphenUnderscoreDesc)),
      field("client_secret", "Client Secret", 5, std::nullopt,
            "A secret string that the OAuth application uses to prove its identity when requesting a token. Obtain "
            "this secret from your Palantir Foundry administrator.",
            printable(true, kAlnumHyphenUnderscoreDesc)),
      field("scopes", "Scopes", 6, std::nullopt, kS2, {.def = "offline_access"})};
  t->AuthorizationURI = tmpl("AuthorizationURI", "{{ .foundry_hostname }}/multipass/api/oauth2/authorize");
  t->TokenURI = tmpl("TokenURI", "{{ .foundry_hostname }}/multipass/api/oauth2/token");
  t->Scopes = tmpl("Scopes", kGuardedScopesText);
  return t;
}

std::shared_ptr<const OAuthTemplate> oidcFederation() {
  auto t = flowOnly(
      "oidc-federation", "OpenID Connect Federation",
      describe("Grant access to the Halyard API from an external OpenID Connect identity provider.", "halyard"),
      "OpenID Connect Federation");
  // Starts at Publisher, where the Halyard API template starts at Viewer.
  t->Options = {
      select("max_role", "Max Role", 3, {"Viewer", "Publisher", "Admin"}, "Publisher", std::nullopt, kS13)};
  // The issuer pattern checks the scheme alone and, unlike the other URL settings, accepts a
  // trailing slash. No path is appended to an issuer; it is compared with a claim, where the slash
  // counts.
  t->Fields = {
      field("issuer", "Issuer", 1, std::nullopt,
            "The URL of the OpenID Connect provider. This must match the issuer claim of the tokens sent to Halyard.",
            {"^(https?://)", "is a URL"}),
      field("audience", "Audience", 2, std::nullopt, "The audience claim of the tokens sent to Halyard.",
            {.def = "orvane-halyard"}),
      field("match_claim", "Match Claim", 4, std::nullopt,
            "The claim in the token to use for matching users. Leave empty to use the global OAuth2.UniqueIdClaim "
            "setting (default). Set to any claim name (e.g., \"sub\", \"email\", \"preferred_username\") that "
            "contains the user's unique identifier in Halyard.")};
  t->Scopes = tmpl("Scopes", "{{ .max_role }}");
  t->Issuer = tmpl("Issuer", "{{ .issuer }}");
  t->Audience = tmpl("Audience", "{{ .audience }}");
  // An unset claim name renders empty, which by the field's description means the global setting
  // applies.
  t->MatchClaim = tmpl("MatchClaim", "{{ if ne .match_claim nil }}{{ .match_claim }}{{ end }}");
  return t;
}

std::shared_ptr<const OAuthTemplate> quillonFederation() {
  auto t = flowOnly("quillon-federation", "Orvane Quillon Federation",
                    describe("Grant users on a Orvane Quillon instance using OpenID Connect the ability to publish to "
                             "Halyard.",
                             "halyard"),
                    "OpenID Connect Federation");
  // There are no options, so the administrator cannot choose a role; it is fixed below.
  t->Fields = {
      field("issuer", "Issuer", 1, std::nullopt,
            "The URL of the OpenID Connect provider for the Orvane Quillon instance. This should match the "
            "<pre>auth-openid-issuer</pre> setting.",
            {"^(https?://)", "is a URL"}),
      field("client_id", "Client ID", 2, std::nullopt, "The OpenID Connect client ID for the Orvane Quillon instance.")};
  t->Scopes = tmpl("Scopes", "Publisher");
  t->Issuer = tmpl("Issuer", "{{ .issuer }}");
  // The client id serves as the expected audience of incoming tokens. The template's ClientID
  // member stays empty, as flowOnly left it.
  t->Audience = tmpl("Audience", "{{ .client_id }}");
  return t;
}

// A template whose whole effect is one environment variable holding a shared key. id is also used
// as the page name of the guide, so it has to be valid in that path.
std::shared_ptr<const OAuthTemplate> apiKey(const char* id, const char* name, const char* sentence,
                                            const char* keyDescription, const char* variable, const char* envName) {
  auto t = flowOnly(id, name, describe(sentence, id), "Environment Variables");
  t->Fields = {field("api_key", "API Key", 1, std::nullopt, keyDescription, printable(true))};
  t->Scopes = tmpl("Scopes", "");
  // variable is the name of the environment variable, envName merely the name given to the
  // template. Both are plain strings, so swapping them would compile.
  t->Env = {{variable, tmpl(envName, "{{ .api_key }}")}};
  return t;
}

std::shared_ptr<const OAuthTemplate> vault() {
  auto t = flowOnly("vault", "Hashicorp Vault", describe("Access secrets stored in Hashicorp Vault.", "vault"),
                    kAuthTypeText);
  // Holds one value, yet the flow is still read from the setting, through the text passed to
  // flowOnly above.
  t->Options = {select("auth_type", "Authentication Type", 1, {"Workload Identity"}, "Workload Identity", std::nullopt,
                       "The \"Workload Identity\" authentication type uses Vault's JWT auth method to retrieve a Vault "
                       "client token for the content.")};
  t->Fields = {
      field("vault_addr", "Vault Address", 2, std::nullopt,
            "The URL of your Vault server, such as https://vault.example.com:8200.", {kURLNoSlash, kURLNoSlashDesc}),
      field("vault_namespace", "Vault Namespace", 3, std::nullopt,
            "The Vault namespace (for HCP Vault or Vault Enterprise)."),
      field("auth_path", "Auth Backend Path", 4, std::nullopt,
            "The path where the JWT auth backend is mounted in Vault (e.g., \"jwt\" or \"jwt-orvane-halyard\").",
            {kAlnumHyphenUnderscore, kAlnumHyphenUnderscoreDesc, "jwt-orvane-halyard"}),
      field("role", "Role", 5, std::nullopt, "The name of the Vault role to authenticate as.",
            {kAlnumHyphenUnderscore, kAlnumHyphenUnderscoreDesc}),
      field("subject", "Subject", 6, std::nullopt, kS18, {.def = "halyard"})};
  t->TokenURI = tmpl("TokenURI", "{{ .vault_addr }}/v1/auth/{{ .auth_path }}/login");
  // The Vault role takes the place of scopes in this flow.
  t->Scopes = tmpl("Scopes", "{{ .role }}");
  t->Audience = tmpl("Audience", "vault");
  // Tests the value itself and not just for nil, so that a subject left blank falls back to
  // "halyard" as well.
  t->Subject = tmpl("Subject", "{{ if .subject }}{{.subject}}{{ else }}halyard{{ end }}");
  t->Env = {{"VAULT_ADDR", tmpl("VaultAddr", "{{ .vault_addr }}")},
            {"VAULT_NAMESPACE", tmpl("VaultNamespace", "{{ if .vault_namespace }}{{ .vault_namespace }}{{ end }}")}};
  return t;
}

std::shared_ptr<const OAuthTemplate> custom() {
  auto t = base("custom", "Custom", describe("Integrate with any OAuth2 authorization server.", "custom"));
  // The secret mode follows condB, the same condition as the secret field, so the two appear and
  // disappear together. PKCE belongs to the authorization code flow and is offered to Viewer
  // alone.
  t->Options = {
      select("auth_type", "Authentication Type", 1, {"Viewer", "Service Account", "Workload Identity"}, "Viewer",
             std::nullopt,
             S(kS3) + " The \"Workload\" authentication type uses Workload Identity Federation."),
      select("auth_mode", "Authentication Mode", 5, {"Confidential", "Public"}, "Confidential", condA(), kS1),
      select("token_endpoint_auth_method", "Client Secret Mode", 7, {"client_secret_basic", "client_secret_post"},
             "client_secret_post", condB(), kS14),
      boolean("use_pkce", "Use PKCE", 9, true, condA(), kS15)};
  // condD and condG exclude each other: workload identity asks for audience and subject, the other
  // two flows for endpoints, client and scopes.
  t->Fields = {
      field("authorization_uri", "Authorization Endpoint", 2, condD(), "A valid OAuth authorization endpoint."),
      field("token_uri", "Token Endpoint", 3, condD(), "A valid OAuth token endpoint."),
      field("client_id", "Client ID", 4, condD(), kS16, printable()),
      field("client_secret", "Client Secret", 6, condB(), kS17, printable(true)),
      field("scopes", "Scopes", 8, condD(), kS2, {.def = "offline_access openid profile email"}),
      field("audience", "Audience", 10, condG(),
            "The audience claim for the token, typically identifying the target service."),
      field("subject", "Subject", 11, condG(), kS18, {.def = "halyard"})};
  // Each text from here on that reads a conditional setting tests for nil first. Under Workload
  // Identity the client id and endpoints render empty; under the other flows audience and subject
  // do.
  t->ClientID = tmpl("ClientID", "{{ if ne .client_id nil }}{{ .client_id }}{{ end }}");
  t->AuthorizationURI = tmpl("AuthorizationURI", "{{ if ne .authorization_uri nil }}{{ .authorization_uri }}{{ end }}");
  t->TokenURI = tmpl("TokenURI", "{{ if ne .token_uri nil }}{{ .token_uri }}{{ end }}");
  t->TokenEndpointAuthMethod = tmpl(
      "TokenEndpointAuthMethod", "{{ if ne .token_endpoint_auth_method nil }}{{ .token_endpoint_auth_method }}{{ end }}");
  t->Scopes = tmpl("Scopes", kGuardedScopesText);
  t->UsePKCE = BoolMember(BoolOptionTemplate("use_pkce"));
  t->Audience = tmpl("Audience", "{{ if ne .audience nil }}{{ .audience }}{{ end }}");
  t->Subject = tmpl("Subject", "{{ if ne .subject nil }}{{ .subject }}{{ end }}");
  return t;
}

}  // namespace

// Each call builds new templates, and they come back in the order listed. The ids are distinct,
// which nothing here enforces, so a new entry needs an id not yet in use.
std::vector<std::shared_ptr<const OAuthTemplate>> BuildCatalogue() {
  const S sharepointScopes =
      S(kS2) +
      "SharePoint scopes include the SharePoint resource GUID or URI followed by a forward slash and the requested "
      "permission. By default the SharePoint integration includes the <code>.default</code> scope which inherits all "
      "of the permissions available on the registered app for the SharePoint resource within Microsoft Entra and "
      "cannot be used with individually defined scopes. If you would like to define scopes individually please "
      "ensure that the SharePoint resource GUID or URI is prepended to the permission or else the access token will "
      "have the incorrect resource set and be unusable with SharePoint. ";
  // The leading S(...) is needed: two C string constants cannot be joined with +, so the first
  // operand has to be a std::string.
  const S graphScopes = S(kS2) +
                        " The <code>.default</code> scope inherits all of the permissions available on the registered "
                        "app for the MS Graph resource within Microsoft Entra and cannot be used with individually "
                        "defined scopes. All defined scopes must belong to the Microsoft Graph resource.For a list of "
                        "available permissions see the See the " +
                        link(kMicrosoftGraphPermissionsURL, "Microsoft Graph permissions reference") + " to learn more.";
  // The three other Microsoft entries leave out scopesApplies, so their scopes field applies to
  // each auth type; azure hides it for Workload Identity, a flow these three do not offer.
  return {
      azure(),
      microsoft({.id = "azure-openai",
                 .name = "Azure OpenAI",
                 .sentence = "Integrate with Azure OpenAI services using Azure (Microsoft Entra ID) authentication.",
                 .authTypes = {"Viewer", "Service Account"},
                 .authModes = {"Confidential"},
                 .scopesDefault = S(kAzureCognitiveServicesResource) + "/.default offline_access",
                 .authTypeDescription = kS3,
                 .tenantDescription = kS7,
                 .clientDescription = kS8,
                 .secretDescription = kS9,
                 .scopesDescription = kS2}),
      microsoft({.id = "sharepoint",
                 .name = "SharePoint Online",
                 .sentence = "Integrate with services that use SharePoint Online (Microsoft Entra ID) authentication.",
                 .authTypes = {"Viewer", "Service Account"},
                 .authModes = {"Confidential", "Public"},
                 .secretApplies = condB(),
                 .scopesDefault = "00000003-0000-0ff1-ce00-000000000000/.default offline_access",
                 .authTypeDescription = kS3,
                 .tenantDescription = kS10,
                 .clientDescription = kS11,
                 .secretDescription = kS12,
                 .scopesDescription = sharepointScopes}),
      microsoft({.id = "msgraph",
                 .name = "Microsoft Graph",
                 .sentence = "Integrate with services supported by Microsoft Graph API (Microsoft Entra ID) "
                             "authentication.",
                 .authTypes = {"Viewer", "Service Account"},
                 .authModes = {"Confidential", "Public"},
                 .secretApplies = condB(),
                 .scopesDefault = ".default offline_access",
                 .authTypeDescription = kS3,
                 .tenantDescription = kS10,
                 .clientDescription = kS11,
                 .secretDescription = kS12,
                 .scopesDescription = graphScopes}),
      google({"bigquery", "Google BigQuery", "Integrate with services and APIs provided by Google BigQuery.",
              "Only the \"Viewer\" Authentication Type is supported for Google BigQuery.",
              googleScope("/auth/bigquery") + " " + googleScope("/auth/bigquery.insertdata"),
              S(kS2) + " BigQuery read and write scopes are provided by default."}),
      google({"sheets", "Google Sheets", "Integrate with Google Sheets APIs and services.",
              "Only the \"Viewer\" Authentication Type is supported for Google Sheets.",
              googleScope("/auth/spreadsheets") + " " + googleScope("/auth/drive"),
              S(kS2) +
                  " The read and write scopes for Google Sheets and Google Drive are provided by default. Without "
                  "Drive permissions it is not possible to search for spreadsheets available to the user, as the "
                  "Google Sheets API v4 does not have a list spreadsheets endpoint. For details on how to configure "
                  "less permissive scopes please see the" +
                  link(kGoogleSheetsScopesURL, "Sheets scopes documentation") + ". "}),
      google({"drive", "Google Drive", "Integrate with Google Drive APIs and services.",
              "Only the \"Viewer\" Authentication Type is supported for Google Drive.", googleScope("/auth/drive"),
              S(kS2) +
                  " The read and write scope for Google Drive is provided by default. For details on how to "
                  "configure less permissive scopes please see the" +
                  link(kGoogleDriveScopesURL, "Drive API scopes documentation") + ". "}),
      google({"vertex-ai", "Google Vertex AI", "Integrate with Google Vertex AI APIs and services.",
              "Only the \"Viewer\" Authentication Type is supported for Google Vertex AI.",
              googleScope("/auth/cloud-platform"),
              S(kS2) + " Vertex AI read and write scopes are provided by default."}),
      databricks(),
      github(),
      salesforce(),
      snowflake(),
      halyardAPI(),
      aws(),
      foundry(),
      oidcFederation(),
      quillonFederation(),
      apiKey("openai", "OpenAI", "Integrate with OpenAI using a shared API key.", "An OpenAI API key.",
             "OPENAI_API_KEY", "OpenAIApiKey"),
      apiKey("anthropic", "Anthropic", "Integrate with Anthropic using a shared API key.", "An Anthropic API key.",
             "ANTHROPIC_API_KEY", "AnthropicApiKey"),
      vault(),
      custom(),
  };
}

}  // namespace halyard::auth::oauth2
