// The API service behind a real loopback listener for endpoint tests, with
// curl as the client. The authentication filters are not in front of it:
// request headers stand in for what they would leave in the environment.
//   X-Test-User: a stored user's id, signed in by a session cookie
//   X-Test-Cookie-Created: the cookie's creation time (Unix seconds; now
//     when absent)
//   X-Test-Key-User: a stored user's id, signed in by an API key
//   X-Test-XSRF-Failure: "1" when the XSRF check failed
//   X-Test-Service-Token-Scopes: a service token with these scopes
//     (comma-separated, possibly none)
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "api/router/endpoints.h"
#include "api/router/service.h"
#include "http/server.h"
#include "store/store.h"
#include "util/errors.h"

namespace halyard::api::router::testing {

struct Reply {
  int status = 0;
  // Names in lower case; the last value of each.
  std::map<std::string, std::string> headers;
  std::string body;
};

// The "code" of an API error body, or 0 when the body holds none.
int APICodeOf(const Reply& r);

class ApiServer {
 public:
  ~ApiServer();
  // Serves NewApiService(services) on 127.0.0.1; users come from store. A
  // missing permission checker or job manager is made over store (job
  // files under the server's scratch directory), missing run-as owners over
  // the published configuration, a missing report runner factory by one
  // whose every render fails.
  [[nodiscard]] static Result<std::unique_ptr<ApiServer>> Start(const RouteServices& services,
                                                                std::shared_ptr<store::Store> store);
  // The same over another list of makers (routes not active in the server
  // yet).
  [[nodiscard]] static Result<std::unique_ptr<ApiServer>> Start(const RouteServices& services,
                                                                std::shared_ptr<store::Store> store,
                                                                std::span<const EndpointMaker> endpoints);
  // One request; headers as "Name: value".
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           const std::vector<std::string>& headers = {}) const;
  const std::string& base() const { return base_; }

 private:
  ApiServer() = default;
  std::shared_ptr<http::Runtime> runtime_;
  std::shared_ptr<ApiService> service_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<http::Server> server_;
  std::string base_;
  std::string scratch_;
};

}  // namespace halyard::api::router::testing
