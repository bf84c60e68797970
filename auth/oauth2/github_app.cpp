#include "auth/oauth2/github_app.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <utility>

#include "api/api_error.h"
#include "auth/jwt/tokens.h"
#include "httpclient/httpclient.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::auth::oauth2 {

namespace {

using json = nlohmann::json;
using pkeyPtr = std::shared_ptr<EVP_PKEY>;

constexpr api::ApiErrorCode kGitHubAppError = 241;
constexpr size_t kBodyCut = 500;

Error gitHubError(std::string message) {
  return api::NewApiUserErrorWithCustomMessage(kGitHubAppError, std::move(message));
}

std::string repairPEM(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else if (text[i] != '\r') {
      out += text[i];
    }
  }
  return out;
}

// PEM_read_bio_PrivateKey reads both the PKCS#1 and the PKCS#8 forms.
pkeyPtr parseRSAKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return nullptr;
  pkeyPtr owned(key, EVP_PKEY_free);
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return nullptr;
  return owned;
}

class gitHubAppClient final : public GitHubAppClient {
 public:
  gitHubAppClient(GitHubAppClientConfig config, pkeyPtr key) : config_(std::move(config)), key_(std::move(key)) {}

  Result<tokenendpoint::Token> GetInstallationToken(const Context& ctx) const override {
    auto jwt = generateJWT();
    if (!jwt) {
      return Unexpected(api::NewServerErrorFromString("failed to generate GitHub App JWT: " + jwt.error().Message()));
    }
    httpclient::Request req;
    req.Method = "POST";
    req.URL = config_.TokenURL;
    req.Ctx = ctx;
    if (!config_.Repositories.empty() || !config_.Permissions.empty()) {
      json body = json::object();
      if (!config_.Repositories.empty()) body["repositories"] = config_.Repositories;
      if (!config_.Permissions.empty()) body["permissions"] = config_.Permissions;
      req.Body = body.dump();
      req.Headers.Set("Content-Type", "application/json");
    } else {
      // An empty value keeps the transfer library from adding a form type
      // to the empty POST.
      req.Headers.Set("Content-Type", "");
    }
    req.Headers.Set("Accept", "application/vnd.github+json");
    req.Headers.Set("Authorization", "Bearer " + *jwt);
    req.Headers.Set("X-GitHub-Api-Version", "2022-11-28");
    tokenendpoint::ApplyOutsideLimits(req, config_.Timeout.count() > 0 ? config_.Timeout : tokenendpoint::kTimeLimit);
    auto resp = httpclient::Do(std::move(req));
    if (!resp) return Unexpected(gitHubError(Sprintf("failed to request GitHub installation token: %v", resp.error())));
    auto body = httpclient::ReadAll((*resp)->Body());
    const int status = (*resp)->Status;
    const std::string contentType((*resp)->Headers.Get("Content-Type"));
    (*resp)->Close();
    if (!body) return Unexpected(api::NewServerErrorFromString(body.error().Message()));
    if (status == 201) return tokenFrom(*body);
    return Unexpected(statusError(status, contentType, *body));
  }

 private:
  Result<std::string> generateJWT() const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    const json claims = {{"iss", config_.ClientID},
                         {"iat", now - 60},
                         {"exp", now + std::chrono::duration_cast<std::chrono::seconds>(kGitHubAppJWTExpiry).count()}};
    return jwt::SignRS256Compact(header.dump(), claims.dump(), key_.get());
  }

  static Result<tokenendpoint::Token> tokenFrom(const std::string& body) {
    json doc = json::parse(body, nullptr, false);
    if (!doc.is_object() || !doc.contains("token") || !doc["token"].is_string()) {
      return Unexpected(api::NewServerErrorFromString("cannot decode the GitHub installation token answer"));
    }
    tokenendpoint::Token t;
    t.AccessToken = doc["token"].get<std::string>();
    t.TokenType = "Bearer";
    if (auto it = doc.find("expires_at"); it != doc.end() && it->is_string()) {
      auto at = util::ParseTime(util::kRFC3339, it->get<std::string>());
      if (!at) return Unexpected(api::NewServerErrorFromString(at.error().Message()));
      t.Expiry = *at;
    }
    return t;
  }

  Error statusError(int status, const std::string& contentType, const std::string& body) const {
    if (contentType.starts_with("application/json") || contentType.starts_with("application/vnd.github")) {
      const std::string cut = body.size() > kBodyCut ? body.substr(0, kBodyCut) + "..." : body;
      if (status == 404) {
        return gitHubError(
            "GitHub API returned status 404. Verify the installation ID is correct and the app is installed. GitHub "
            "response: " +
            cut);
      }
      if (status == 422 && (!config_.Repositories.empty() || !config_.Permissions.empty())) {
        return gitHubError(
            "GitHub API returned status 422 (invalid request). This may indicate invalid repository names or "
            "permission values in the integration configuration. GitHub response: " +
            cut);
      }
      if (status == 422) return gitHubError("GitHub API returned status 422: " + cut);
      return gitHubError(Sprintf("GitHub API returned status %d: %s", status, cut));
    }
    if (!contentType.empty()) {
      return gitHubError(
          Sprintf("GitHub API returned status %d (non-JSON response, Content-Type: %s)", status, contentType));
    }
    return gitHubError(Sprintf("GitHub API returned status %d (no Content-Type header)", status));
  }

  GitHubAppClientConfig config_;
  pkeyPtr key_;
};

}  // namespace

Result<std::shared_ptr<const GitHubAppClient>> NewGitHubAppClientWithConfig(GitHubAppClientConfig config) {
  if (config.ClientID.empty()) return Unexpected(gitHubError("GitHub App client ID is required"));
  if (config.TokenURL.empty()) return Unexpected(gitHubError("GitHub App token URL is required"));
  pkeyPtr key = parseRSAKey(repairPEM(config.PrivateKeyPEM));
  if (!key) return Unexpected(gitHubError("failed to parse GitHub App private key: invalid or malformed PEM"));
  return std::shared_ptr<const GitHubAppClient>(std::make_shared<gitHubAppClient>(std::move(config), std::move(key)));
}

}  // namespace halyard::auth::oauth2
