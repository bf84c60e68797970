// The server's cross-origin policy: which origins may call it (its own local
// and node addresses on its listeners, its public address, the configured
// origins), with which methods and headers. Made per use from the settings;
// immutable once made.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/http_header.h"
#include "util/value.h"
#include "zqlog/logger.h"

namespace halyard::services::cors {

// The policy as the API router's CORS middleware takes it.
struct CORSPolicy {
  // Set when the origins hold "*". Credentials are then never allowed:
  // browsers refuse a wildcard with credentials, and echoing each origin
  // instead would open every signed-in user's API to any site.
  bool AllowAllOrigins = false;
  std::vector<std::string> AllowOrigins;  // empty when AllowAllOrigins
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  Duration MaxAge;
};

class CORSHelper {
 public:
  virtual ~CORSHelper() = default;
  // A copy of the policy.
  virtual CORSPolicy MiddlewareConfig() const = 0;
  // Sets the pre-flight answer headers on response for a request with the
  // given headers, replacing earlier values; writes no status or body.
  // "Access-Control-Allow-Origin" is left out when the request's origin is
  // not allowed.
  virtual void HeadersToResponseWriter(util::Header& response, const util::Header& request) const = 0;
  // Whether a request from origin (its "Origin" header) is allowed; exact,
  // case-sensitive comparison.
  virtual bool AllowsOrigin(std::string_view origin) const = 0;
  // Whether answers may allow credentials (never with every origin allowed).
  virtual bool AllowsCredentials() const = 0;
  // Fails with "conflict settings: all origins disabled" when no origin was
  // resolved and "*" was not given.
  [[nodiscard]] virtual Status Validate() const = 0;
};

// What policy (null: CORS is off) lets an answer to a request with the
// given headers grant its Origin: nothing when it does not admit it (a
// request without one is not cross-origin), the origin without
// credentials when it admits every origin, else with them.
enum class CrossOrigin { kNone, kWithoutCredentials, kWithCredentials };
CrossOrigin Admits(const CORSHelper* policy, const util::Header& request);

// Resolves the allowed origins from the listen addresses (":3939", "host:443"),
// the node name, the server address and the configured origins. Entries
// without "http://" or "https://" are skipped with a warning on logger (which
// may be null). Never fails.
std::shared_ptr<CORSHelper> NewCORSHelper(std::shared_ptr<zqlog::Logger> logger, std::string nodeName,
                                          std::string httpListen, std::string httpsListen,
                                          std::string serverAddress,
                                          std::vector<std::string> allowOrigins);

}  // namespace halyard::services::cors
