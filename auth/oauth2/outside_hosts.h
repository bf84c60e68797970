// The outside services' hosts and values the integration catalogue and its
// helpers name, kept in one place so that a change of a provider's domain is
// one edit.
#pragma once

#include <string>
#include <string_view>

namespace halyard::auth::oauth2 {

// Microsoft identity platform.
inline constexpr std::string_view kMicrosoftLoginHost = "login.microsoftonline.com";
inline constexpr std::string_view kAzureCognitiveServicesResource = "https://cognitiveservices.azure.com";
inline constexpr std::string_view kAzureWorkloadIdentityAudience = "api://AzureADTokenExchange";
inline constexpr std::string_view kMicrosoftGraphPermissionsURL =
    "https://learn.microsoft.com/en-us/graph/permissions-reference";

// Google.
inline constexpr std::string_view kGoogleAuthorizationURL = "https://accounts.google.com/o/oauth2/auth";
inline constexpr std::string_view kGoogleTokenURL = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kGoogleScopeBase = "https://www.googleapis.com";
// Client ids end in it; its inner dots stay unescaped in the id pattern.
inline constexpr std::string_view kGoogleClientIDSuffix = "apps.googleusercontent.com";
inline constexpr std::string_view kGoogleSheetsScopesURL = "https://developers.google.com/sheets/api/scopes";
inline constexpr std::string_view kGoogleDriveScopesURL =
    "https://developers.google.com/drive/api/guides/api-specific-auth";

// GitHub's public service.
inline constexpr std::string_view kGitHubWebURL = "https://github.com";
inline constexpr std::string_view kGitHubAPIURL = "https://api.github.com";

// The domain every Snowflake account host ends in, with its leading dot.
inline constexpr std::string_view kSnowflakeAccountDomainSuffix = ".snowflakecomputing.com";

// The account name of a Snowflake URL: a leading "https://" and a trailing
// account domain are removed; anything else ("http://", a path, a port,
// letter case) is kept as it is.
std::string SnowflakeAccountFromURL(std::string_view url);

}  // namespace halyard::auth::oauth2
