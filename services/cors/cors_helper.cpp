#include "services/cors/cors_helper.h"

#include <algorithm>
#include <chrono>

#include "util/fmt.h"

namespace halyard::services::cors {

namespace {

const char* const kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
const char* const kHeaders[] = {"Origin", "Content-Length", "Content-Type", "Authorization"};
constexpr std::chrono::hours kMaxAge{12};

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// The trimmed origin, or nullopt when it has no accepted scheme.
std::optional<std::string> sanitizeCORSOrigin(std::string_view in) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!in.empty() && space(in.front())) in.remove_prefix(1);
  while (!in.empty() && space(in.back())) in.remove_suffix(1);
  while (!in.empty() && in.back() == '/') in.remove_suffix(1);
  if (in == "*" || in.starts_with("http://") || in.starts_with("https://")) return std::string(in);
  return std::nullopt;
}

void addListenerOrigins(std::vector<std::string>& out, std::string_view scheme,
                        std::string_view listen, std::string_view nodeName) {
  const std::size_t colon = listen.find(':');
  if (colon == std::string_view::npos) return;
  std::string suffix(listen.substr(colon));
  if ((scheme == "http" && (suffix == ":http" || suffix == ":80")) ||
      (scheme == "https" && (suffix == ":https" || suffix == ":443"))) {
    suffix.clear();
  }
  out.push_back(Sprintf("%s://127.0.0.1%s", scheme, suffix));
  out.push_back(Sprintf("%s://127.0.1.1%s", scheme, suffix));
  out.push_back(Sprintf("%s://localhost%s", scheme, suffix));
  out.push_back(Sprintf("%s://%s%s", scheme, nodeName, suffix));
}

class corsHelper final : public CORSHelper {
 public:
  explicit corsHelper(CORSPolicy policy) : policy_(std::move(policy)) {}

  CORSPolicy MiddlewareConfig() const override { return policy_; }

  void HeadersToResponseWriter(util::Header& response, const util::Header& request) const override {
    const std::string origin = request.Get("Origin");
    if (policy_.AllowAllOrigins) {
      response.Set("Access-Control-Allow-Origin", "*");
    } else if (AllowsOrigin(origin)) {
      response.Set("Access-Control-Allow-Origin", origin);
    }
    response.Set("Access-Control-Allow-Methods", join(policy_.AllowMethods));
    response.Set("Access-Control-Allow-Headers", join(policy_.AllowHeaders));
    if (policy_.AllowCredentials) {
      response.Set("Access-Control-Allow-Credentials", "true");
    } else {
      response.Del("Access-Control-Allow-Credentials");
    }
    response.Set("Access-Control-Max-Age",
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(policy_.MaxAge.chrono()).count()));
  }

  bool AllowsOrigin(std::string_view origin) const override {
    if (policy_.AllowAllOrigins) return true;
    return std::find(policy_.AllowOrigins.begin(), policy_.AllowOrigins.end(), origin) !=
           policy_.AllowOrigins.end();
  }

  bool AllowsCredentials() const override { return policy_.AllowCredentials; }

  Status Validate() const override {
    if (!policy_.AllowAllOrigins && policy_.AllowOrigins.empty()) {
      return Unexpected(errors::New("conflict settings: all origins disabled"));
    }
    return Ok();
  }

 private:
  const CORSPolicy policy_;
};

}  // namespace

CrossOrigin Admits(const CORSHelper* policy, const util::Header& request) {
  if (policy == nullptr) return CrossOrigin::kNone;
  const auto origins = request.Values("Origin");
  if (origins.size() != 1 || origins.front().empty() || !policy->AllowsOrigin(origins.front())) {
    return CrossOrigin::kNone;
  }
  return policy->AllowsCredentials() ? CrossOrigin::kWithCredentials : CrossOrigin::kWithoutCredentials;
}

std::shared_ptr<CORSHelper> NewCORSHelper(std::shared_ptr<zqlog::Logger> logger, std::string nodeName,
                                          std::string httpListen, std::string httpsListen,
                                          std::string serverAddress,
                                          std::vector<std::string> allowOrigins) {
  std::vector<std::string> resolved;
  addListenerOrigins(resolved, "http", httpListen, nodeName);
  addListenerOrigins(resolved, "https", httpsListen, nodeName);
  const auto take = [&](const std::string& raw) {
    if (auto origin = sanitizeCORSOrigin(raw)) {
      resolved.push_back(std::move(*origin));
    } else if (logger) {
      logger->Warnf("Warning: skipping invalid CORS.AllowOrigin %q", raw);
    }
  };
  if (!serverAddress.empty()) take(serverAddress);
  for (const std::string& origin : allowOrigins) take(origin);

  CORSPolicy policy;
  policy.AllowMethods.assign(std::begin(kMethods), std::end(kMethods));
  policy.AllowHeaders.assign(std::begin(kHeaders), std::end(kHeaders));
  policy.MaxAge = kMaxAge;
  if (std::find(resolved.begin(), resolved.end(), "*") != resolved.end()) {
    policy.AllowAllOrigins = true;
    policy.AllowCredentials = false;
  } else {
    policy.AllowOrigins = std::move(resolved);
    policy.AllowCredentials = true;
  }
  return std::make_shared<corsHelper>(std::move(policy));
}

}  // namespace halyard::services::cors
