/*
 * Routes requests under the SCIM prefix and builds the discovery documents. A request passes
 * CanHandle, Authorize and HandleRequest in that order; the last one turns a Result into status
 * and body, and failures become SCIM error documents there. handleScimRequest answers the
 * discovery paths without a user and puts checkAuth in front of the user and group handlers. One
 * service instance is shared by the requests, so its two prepared documents are built once, in the
 * constructor.
 */
#include "services/scim/scim.h"

#include <array>

#include "auth/authroles/auth_role.h"
#include "config/configuration.h"
#include "services/errors.h"
#include "services/scim/errors.h"
#include "services/scim/internal/service.h"
#include "services/scim/schemas.h"
#include "util/json.h"

namespace halyard::services::scim {
namespace internal {
namespace {

// Its length is also what handleScimRequest cuts off, so a path has to pass CanHandle before it
// gets there.
constexpr std::string_view kPrefix = "/scim/v2";
// As API bodies are bounded.
constexpr size_t kMaxBodyBytes = 16 << 20;

json meta(std::string_view resourceType, std::string_view location) {
  return json{{"resourceType", resourceType}, {"location", location}};
}

// Tells a client what it may use: PATCH and filters, but no bulk, sorting, password change or
// ETags. Keep it in step with the handlers. The one-element braces after "schemas" produce an
// array, not a string.
json newServiceProviderConfiguration() {
  return json{
      {"schemas", {"urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"}},
      {"patch", {{"supported", true}}},
      {"bulk", {{"supported", false}, {"maxOperations", 0}, {"maxPayloadSize", 0}}},
      {"filter", {{"supported", true}, {"maxResults", 200}}},
      {"changePassword", {{"supported", false}}},
      {"sort", {{"supported", false}}},
      {"etag", {{"supported", false}}},
      {"authenticationSchemes",
       json::array({json{{"type", "oauthbearertoken"},
                         {"name", "OAuth Bearer Token"},
                         {"description", "Authentication scheme using OAuth Bearer Token"},
                         {"specUri", "https://www.rfc-editor.org/rfc/rfc6750"}}})},
      {"meta", meta("ServiceProviderConfig", "/scim/v2/ServiceProviderConfig")},
  };
}

// The id doubles as the name and as the last part of the location: "User" gives
// "/scim/v2/ResourceTypes/User", a path handleResourceTypes has to answer.
json resourceType(std::string_view id, std::string_view description, std::string_view endpoint,
                  std::string_view schema) {
  return json{{"schemas", {"urn:ietf:params:scim:schemas:core:2.0:ResourceType"}},
              {"id", id},
              {"name", id},
              {"description", description},
              {"endpoint", endpoint},
              {"schema", schema},
              {"meta", meta("ResourceType", "/scim/v2/ResourceTypes/" + std::string(id))}};
}

// handleResourceTypes picks entries by position, User at 0 and Group at 1, and states a total of
// 2, so a change in order or number has to be made there too.
json newResourceTypes() {
  return json::array({resourceType("User", "User Account", "/Users", "urn:ietf:params:scim:schemas:core:2.0:User"),
                      resourceType("Group", "Group", "/Groups", "urn:ietf:params:scim:schemas:core:2.0:Group")});
}

// Without a configuration, or for a provider other than the two named, the answer is false.
bool enabledFor(std::string_view provider) {
  auto cfg = config::Config();
  if (!cfg) return false;
  return (provider == "saml" && cfg->SAML.EnableSCIM) || (provider == "oauth2" && cfg->OAuth2.EnableSCIM);
}

// One document and a line feed, "<", ">" and "&" escaped.
std::string bodyText(const json& j) { return util::MarshalJSON(j) + "\n"; }

// Sets status to match the document it returns. An error that holds no ScimError becomes a 500
// with its message as the detail.
std::string errorBody(const Error& err, int& status) {
  const ScimError* s = errors::As<ScimError>(err);
  if (s == nullptr) {
    ScimError wrapped(500, "", err.Message());
    status = wrapped.StatusCode;
    return wrapped.JSON() + "\n";
  }
  status = s->StatusCode;
  return s->JSON() + "\n";
}

}  // namespace

json newListResponseDto(json resources, int64_t totalResults, int64_t startIndex) {
  // Counted before the move below empties resources. A null value counts as 0 and is sent as an
  // empty array.
  const int64_t items = static_cast<int64_t>(resources.size());
  return json{{"schemas", {"urn:ietf:params:scim:api:messages:2.0:ListResponse"}},
              {"totalResults", totalResults},
              {"startIndex", startIndex},
              {"itemsPerPage", items},
              {"Resources", resources.is_array() ? std::move(resources) : json::array()}};
}

// An absent body comes back as an empty optional, a failed read or an oversized body as an error.
// A body that turns out to hold no bytes counts as absent too.
halyard::Result<std::optional<std::string>> readBody(http::Request& r) {
  if (!r.body || r.ContentLength == 0) return std::optional<std::string>();
  std::string out;
  std::array<char, 64 * 1024> buf;
  while (true) {
    io::IOResult got = r.Body().Read(buf);
    // Bytes are kept before the error is looked at, since a read may deliver its last bytes along
    // with the end of the stream.
    out.append(buf.data(), got.n);
    // Exactly 16777216 bytes still pass. Checking inside the loop stops a long body within one
    // buffer of the limit.
    if (out.size() > kMaxBodyBytes) return Unexpected(ErrInvalidBodySyntax);
    if (got.err) {
      if (errors::Is(*got.err, io::ErrEOF)) break;
      return Unexpected(*got.err);
    }
  }
  if (out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

// No user gives 401; a role that is unknown or below administrator gives 403.
Status checkAuth(const RequestEnv& env) {
  const store::UserRecord* user = env.User();
  if (user == nullptr) return Unexpected(ErrUnauthorized);
  auto role = auth::authroles::AuthRoleFromString(user->UserRole);
  if (!role) return Unexpected(ErrForbidden);
  if (role->LessThan(auth::authroles::AuthRoleAdministrator)) return Unexpected(ErrForbidden);
  return Ok();
}

scimService::scimService(std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> lgr,
                         std::string providerName)
    : store_(std::move(store)),
      lgr_(std::move(lgr)),
      cfg_(newServiceProviderConfiguration()),
      rtypes_(newResourceTypes()),
      providerName_(std::move(providerName)) {}

// A plain prefix match: "/scim/v2" and "/scim/v2x" are taken as well and get their 404 from the
// routing.
bool scimService::CanHandle(const http::Request& r, const RequestEnv&) { return r.URL.Path.starts_with(kPrefix); }

Status scimService::Authorize(http::Request&, RequestEnv&) {
  if (enabledFor(providerName_)) return Ok();
  return Unexpected(ErrUnauthorizedAccess);
}

Status scimService::HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) {
  // Blank when nobody is signed in, which discovery allows; the resource handlers run only after
  // checkAuth has found a user.
  const store::UserRecord actor = env.User() ? *env.User() : store::UserRecord{};
  w.Header().Set("Content-Type", "application/scim+json");
  Result res = handleScimRequest(r, env, actor);
  // errorBody overwrites this for a failure, so the default of 200 concerns successes.
  int status = res.Response == 0 ? 200 : res.Response;
  std::string body;
  if (res.Err) {
    body = errorBody(*res.Err, status);
  } else if (res.Json) {
    body = bodyText(*res.Json);
  }
  // Headers and status go out before the body. An answer with neither error nor document, such as
  // the 204 of a user DELETE, ends after this.
  w.WriteHeader(status);
  if (body.empty()) return Ok();
  io::IOResult written = w.Write(body);
  if (written.err) return Unexpected(*written.err);
  return Ok();
}

Result scimService::handleScimRequest(http::Request& r, const RequestEnv& env, const store::UserRecord& actor) {
  const std::string_view path = std::string_view(r.URL.Path).substr(kPrefix.size());
  if (path == "/ServiceProviderConfig") return handleServiceProviderConfig(r);
  if (path.starts_with("/ResourceTypes")) return handleResourceTypes(r, path);
  if (path.starts_with("/Schemas")) return handleSchemas(r, path);
  const bool users = path.starts_with("/Users");
  const bool groups = !users && path.starts_with("/Groups");
  const bool unimplemented = path == "/Me" || path == "/Bulk";
  // Unknown paths get 404 before the user is looked at: "/Me/x" is 404 for anyone, while "/Me"
  // wants an administrator before it says 501.
  if (!users && !groups && !unimplemented) return failure(ErrNotFound);
  if (Status s = checkAuth(env); !s) return failure(s.error());
  if (users) return handleUserRequests(r, path, actor);
  if (groups) return handleGroupRequests(r, path, actor);
  return failure(ErrNotImplemented);
}

Result scimService::handleServiceProviderConfig(const http::Request& r) {
  if (r.Method != "GET") return failure(ErrMethodNotAllowed);
  return ok(200, cfg_);
}

Result scimService::handleResourceTypes(const http::Request& r, std::string_view path) {
  // The method is checked before the path, so a POST to an unknown type is 405 and not 404.
  if (r.Method != "GET") return failure(ErrMethodNotAllowed);
  if (path == "/ResourceTypes") return ok(200, newListResponseDto(rtypes_, 2, 1));
  if (path == "/ResourceTypes/User") return ok(200, rtypes_[0]);
  if (path == "/ResourceTypes/Group") return ok(200, rtypes_[1]);
  return failure(ErrNotFound);
}

Result scimService::handleSchemas(const http::Request& r, std::string_view path) {
  if (r.Method != "GET") return failure(ErrMethodNotAllowed);
  const SchemaRegistry& reg = Registry();
  if (path == "/Schemas") {
    json list = json::array();
    for (const Schema& s : reg.List()) list.push_back(json::parse(s.JSON()));
    // Taken before the list is moved away in the next statement.
    const auto n = static_cast<int64_t>(list.size());
    return ok(200, newListResponseDto(std::move(list), n, 1));
  }
  std::string_view id = path;
  if (id.starts_with("/Schemas/")) id.remove_prefix(std::string_view("/Schemas/").size());
  std::optional<Schema> s = reg.Get(id);
  if (!s) return failure(ErrNotFound);
  return ok(200, json::parse(s->JSON()));
}

}  // namespace internal

ServiceFactory NewServiceFactory(std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger,
                                 std::string providerName) {
  (void)Registry();
  // One service for every request: the front handler asks each factory in
  // turn for every request, and building the two documents each time was a
  // twentieth of an API request's CPU.
  std::shared_ptr<Service> svc = std::make_shared<internal::scimService>(std::move(store), std::move(logger),
                                                                          std::move(providerName));
  return SharedServiceFactory{std::move(svc)};
}

}  // namespace halyard::services::scim
