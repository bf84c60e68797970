// What an API endpoint may know of its request: the context keys the router
// fills, their typed getters, the path and query readers, and the setup
// records endpoints embed. Endpoints never read the HTTP request itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/authroles/auth_role.h"
#include "auth/servicetoken/info.h"
#include "locations/server_address.h"
#include "store/guid.h"
#include "store/user_record.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/http_header.h"
#include "util/io.h"
#include "util/timefmt.h"
#include "zqlog/logger.h"

namespace halyard::api::apicontext {

// A name to its values in order, for path and query values alike.
using URLValues = std::map<std::string, std::vector<std::string>>;

// The request as the router received it.
struct RawRequestInfo {
  std::string Method;
  std::string RequestURI;  // path and query as sent
  std::string Host;
  std::string RemoteAddr;
  bool TLS = false;
  util::Header Header;
};

// The request's parts NewRequestContext moves into the context. body may
// be null for a request without one.
struct RequestParts {
  RawRequestInfo Request;
  std::string RawQuery;
  int64_t ContentLength = 0;  // -1: not declared (chunked)
  std::shared_ptr<io::Reader> Body;
};

// The request read in place from the caller's own request: nothing is
// copied while the RequestLease it was made with lives. Path values are the
// router's, in the pattern's order.
struct RequestView {
  std::string_view Method;
  std::string_view RequestURI;
  std::string_view Host;
  std::string_view RemoteAddr;
  bool TLS = false;
  const util::Header* Header = nullptr;  // required
  std::string_view RawQuery;
  int64_t ContentLength = 0;
  std::shared_ptr<io::Reader> Body;
  std::span<const std::pair<std::string, std::string>> PathValues;
};

namespace internal {
struct RequestData;
}

// Ends the in-place reading of a context made by NewBorrowedRequestContext.
// Declare it before that context: when the lease ends while the context is
// still held (an endpoint kept it), the request's values are copied into it
// first, so a late reader never sees the caller's request after it is gone.
// It must end on the thread that made the context: that thread reads the
// request without a lock.
class RequestLease {
 public:
  RequestLease() = default;
  RequestLease(const RequestLease&) = delete;
  RequestLease& operator=(const RequestLease&) = delete;
  ~RequestLease();

 private:
  friend Context NewBorrowedRequestContext(const Context& ctx, RequestView r, RequestLease& lease);
  std::shared_ptr<internal::RequestData> data_;
};

// A getter's key was missing or held another type: "Data missing from API
// context: <key>". Not an ApiError, so it answers as a server fault.
class InvalidContextError final : public ErrorDetail {
 public:
  explicit InvalidContextError(std::string key) : Key(std::move(key)) {}
  std::string Message() const override { return "Data missing from API context: " + Key; }
  std::string Key;
};
Error NewInvalidContextError(std::string_view key);

// The role-based access policy enforcer the API service may hold; the API
// framework only hands it on to the endpoints that consult it.
class PolicyEnforcer {
 public:
  virtual ~PolicyEnforcer() = default;
};

// Setters: each returns a context carrying the value besides ctx's own.
// ServerAddress derives the address from the request NewRequestContext adds.
Context NewRequestContext(const Context& ctx, RequestParts r);
// NewRequestContext and NewPathValueContext in one value, reading r's
// memory in place until lease ends; r's strings, header and path values
// must stay unchanged until then.
Context NewBorrowedRequestContext(const Context& ctx, RequestView r, RequestLease& lease);
Context NewPathValueContext(const Context& ctx, URLValues values);
// Adds authUser and, for a stored role of "", "viewer", "publisher" or
// "administrator", authRole; any other text adds no role. No user: ctx.
Context NewAuthUserContext(const Context& ctx, const std::optional<store::UserRecord>& user);
// The same with the record shared, not copied; a null user: ctx.
Context NewAuthUserContext(const Context& ctx, std::shared_ptr<const store::UserRecord> user);
Context NewAuthProvidedByContext(const Context& ctx, std::string name);
Context NewCookieCreationTime(const Context& ctx, int64_t seconds);
Context NewHasAuthCookie(const Context& ctx, bool flag);
Context NewXSRFFailureContext(const Context& ctx, bool flag);
// Both cookie flags in one value, as the two calls above in turn.
Context NewCookieFlagsContext(const Context& ctx, bool hasAuthCookie, bool xsrfFailure);
// NewAuthUserContext (the user must not be null), NewAuthProvidedByContext,
// NewCookieCreationTime and NewCookieFlagsContext in turn, in one block: a
// signed-in request's values.
Context NewSignedInContext(const Context& ctx, std::shared_ptr<const store::UserRecord> user, std::string providedBy,
                           int64_t cookieCreationSeconds, bool hasAuthCookie, bool xsrfFailure);
Context NewServiceTokenContext(const Context& ctx, auth::servicetoken::Info identity);
Context NewEnforcerContext(const Context& ctx, std::shared_ptr<PolicyEnforcer> enforcer);

// Getters: on a missing key the empty value (or the default named) and
// InvalidContextError, so callers that look only at the value are safe.
Result<RawRequestInfo> RawRequest(const Context& ctx);
Result<std::shared_ptr<io::Reader>> RequestBody(const Context& ctx);
Result<int64_t> RequestContentLength(const Context& ctx);
Result<std::string> RequestContentChecksum(const Context& ctx);
Result<std::string> CorrelationID(const Context& ctx);
Result<std::string> AuthHeader(const Context& ctx);
Result<std::string> AuthProvidedBy(const Context& ctx);
Result<int64_t> CookieCreationTime(const Context& ctx);
Result<URLValues> QueryValues(const Context& ctx);
// The empty address and "No ServerAddress in context" when missing.
Result<locations::ServerAddress> ServerAddress(const Context& ctx);
// Null when the service has none.
std::shared_ptr<PolicyEnforcer> Enforcer(const Context& ctx);

// A value together with the getter's error: the value is meaningful even
// when err is set (the odd defaults below).
template <class T>
struct WithErr {
  T value;
  std::optional<Error> err;
};

// Only a confirmed user; an unconfirmed one is reported missing.
Result<store::UserRecord> AuthUser(const Context& ctx);
Result<store::UserRecord> AuthUserAllowUnconfirmed(const Context& ctx);
// "viewer" with the error when missing.
WithErr<auth::authroles::AuthRole> AuthUserRole(const Context& ctx);
// true with the error when missing: a caller that ignores it refuses.
WithErr<bool> XSRFFailure(const Context& ctx);
// false with the error when missing.
WithErr<bool> HasAuthCookie(const Context& ctx);

bool IsServiceToken(const Context& ctx);
// The request's service token holds required (whole, case-sensitive).
bool HasScope(const Context& ctx, std::string_view required);

// Readers of path and query values; only the first value of a name counts.
// Missing or empty: API error 12. Numbers are base-10 signed 64-bit; a parse
// failure is the plain parse error for the caller to turn into an API error.
Result<std::string> StringPathVal(const Context& ctx, std::string_view name);
Result<int64_t> NumericPathVal(const Context& ctx, std::string_view name);
Result<std::string> StringQueryVal(const Context& ctx, std::string_view name);
Result<int64_t> NumericQueryVal(const Context& ctx, std::string_view name);
Result<bool> BooleanQueryVal(const Context& ctx, std::string_view name);
// Absent, or blank that does not parse: null without error.
Result<std::optional<bool>> NullBooleanQueryVal(const Context& ctx, std::string_view name);

// The path value "id" as a number: 12 when missing, code 3 "invalid numeric
// path value: %s" when not one.
Result<int64_t> TargetId(const Context& ctx);
// The path value "guid" (TargetGUIDAsID: "id") as a non-nil GUID: 12 when
// missing, code 3 "invalid GUID: %s" otherwise.
Result<store::GUID> TargetGUID(const Context& ctx);
Result<store::GUID> TargetGUIDAsID(const Context& ctx);
// The path value "key": 12 when missing or empty.
Result<std::string> TargetKey(const Context& ctx);

// Setup records. An endpoint embeds them and calls Setup from its own Setup
// or check steps; failures are API errors of the table.
struct ContainsUser {
  std::optional<store::UserRecord> User;
  auth::authroles::AuthRole Role;
  // Never fails: no confirmed user (or a service token) leaves User empty
  // and Role "viewer".
  void Setup(const Context& ctx);
};

// The caller's record as an endpoint reads it: the one the request's
// context holds, shared rather than copied (it never changes once made). A
// record assigned is held alone. An empty record before Setup.
class CallerRecord {
 public:
  CallerRecord& operator=(store::UserRecord record) {
    record_ = std::make_shared<const store::UserRecord>(std::move(record));
    return *this;
  }
  void Share(std::shared_ptr<const store::UserRecord> record) { record_ = std::move(record); }

  const store::UserRecord& operator*() const { return record_ ? *record_ : kEmpty; }
  const store::UserRecord* operator->() const { return &**this; }
  operator const store::UserRecord&() const { return **this; }  // NOLINT: stands for the record

 private:
  static const store::UserRecord kEmpty;
  std::shared_ptr<const store::UserRecord> record_;
};

// A service token: 22. No confirmed user or no role: 24.
struct DemandsUser {
  CallerRecord User;
  auth::authroles::AuthRole Role;
  [[nodiscard]] Status Setup(const Context& ctx);
};

// DemandsUser, then API error 22 for any role but administrator.
struct DemandsAdministrator : DemandsUser {
  [[nodiscard]] Status Setup(const Context& ctx);
};

// DemandsUser, with unconfirmed users passing.
struct DemandsUserAllowUnconfirmed {
  CallerRecord User;
  auth::authroles::AuthRole Role;
  [[nodiscard]] Status Setup(const Context& ctx);
};

struct DemandsTargetId {
  int64_t Id = 0;
  [[nodiscard]] Status Setup(const Context& ctx);
};

struct DemandsTargetGUID {
  store::GUID GUID;
  [[nodiscard]] Status Setup(const Context& ctx);
};

struct DemandsTargetGUIDAsID {
  store::GUID GUID;
  [[nodiscard]] Status Setup(const Context& ctx);
};

// Any failure reading the key: 12.
struct DemandsKey {
  std::string Key;
  [[nodiscard]] Status Setup(const Context& ctx);
};
struct DemandsUsername : DemandsKey {};

// The path value "key" (12 when unreadable) as a non-nil GUID, else code 3
// "invalid GUID: %s".
struct DemandsGuid {
  store::GUID Guid;
  [[nodiscard]] Status Setup(const Context& ctx);
};

// The path value "user_key": 12 when missing, code 3 "invalid user GUID: %s".
struct DemandsUserGuid {
  store::GUID UserGuid;
  [[nodiscard]] Status Setup(const Context& ctx);
};

// The path value "env_permission_guid": its read error unchanged, code 3
// "invalid GUID: %s".
struct DemandsEnvironmentPermissionGuid {
  store::GUID EnvironmentPermissionGuid;
  [[nodiscard]] Status Setup(const Context& ctx);
};

// The path value "id" as a number or a GUID, the forms AllowedIdType
// ("ID_ONLY", "GUID_ONLY", "ID_AND_GUID") admits; the factory sets it
// before Setup. A form not admitted is 25; exactly one of Id and GUID is set.
struct DemandsTargetIdOrGUID {
  std::string AllowedIdType;
  int64_t Id = 0;
  store::GUID GUID;
  [[nodiscard]] Status Setup(const Context& ctx);
};

// The same with a variant key of exactly 8 bytes ("ID_ONLY", "KEY_ONLY",
// "ID_AND_KEY").
struct DemandsTargetIdOrKey {
  std::string AllowedIdType;
  int64_t Id = 0;
  std::string Key;
  [[nodiscard]] Status Setup(const Context& ctx);
};

// An optional RFC 3339 query time: absent or blank is null; otherwise the
// trimmed text must parse, else API error 136.
[[nodiscard]] Result<std::optional<util::TimePoint>> NullTimeQueryVal(const Context& ctx, std::string_view name);

// The request's correlation identifier and the default logger carrying it
// as "correlation_id"; a missing one is the context error.
// API error 103 when the request gave no server address.
struct DemandsServerAddress {
  locations::ServerAddress ServerAddress;
  [[nodiscard]] Status Setup(const Context& ctx);
};

// The default logger carrying a correlation identifier, made on first use:
// most requests, every refusal among them, never log. Null until an
// identifier is set. Used like the shared pointer it stands for.
class CorrelationLogger {
 public:
  CorrelationLogger() = default;
  CorrelationLogger(const CorrelationLogger& other);
  CorrelationLogger& operator=(const CorrelationLogger& other);
  ~CorrelationLogger() = default;

  // Not while another thread uses this logger: it drops the one get gave.
  void Set(std::string id);
  // Set without a copy: the identifier is read from *id, which must outlive
  // this logger unchanged. A copy of the logger owns its identifier. Not
  // while another thread uses this logger, as Set.
  void Borrow(const std::string* id);
  // The logger, made at the first call; null before Set or Borrow.
  const std::shared_ptr<zqlog::Logger>& get() const;
  operator const std::shared_ptr<zqlog::Logger>&() const { return get(); }  // NOLINT: stands for the pointer
  zqlog::Logger* operator->() const { return get().get(); }
  zqlog::Logger& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  const std::string* id() const { return borrowed_ ? borrowed_ : id_ ? &*id_ : nullptr; }

  std::optional<std::string> id_;
  const std::string* borrowed_ = nullptr;
  mutable std::mutex mu_;  // two first uses may come from two threads
  mutable std::shared_ptr<zqlog::Logger> logger_;
};

struct DemandsCorrelationID {
  std::string CorrelationID;
  CorrelationLogger CorrelationIDLogger;
  [[nodiscard]] Status Setup(const Context& ctx);
};

}  // namespace halyard::api::apicontext
