#include "api/apicontext/apicontext.h"

#include <charconv>

#include "api/api_error.h"
#include "util/fmt.h"
#include "util/url.h"

namespace halyard::api::apicontext {
namespace {

using auth::authroles::AuthRole;

// One key per value, each a distinct object so that no other package's key
// can equal it.
const ContextKey<RawRequestInfo> kRawRequest;
const ContextKey<std::shared_ptr<io::Reader>> kRequestBody;
const ContextKey<int64_t> kContentLength;
const ContextKey<std::string> kContextChecksum;
const ContextKey<URLValues> kQueryVals;
const ContextKey<std::string> kRequestURI;
const ContextKey<std::string> kCorrelationID;
const ContextKey<std::string> kAuthHeader;
const ContextKey<URLValues> kPathVals;
const ContextKey<std::shared_ptr<const store::UserRecord>> kAuthUser;
const ContextKey<AuthRole> kAuthRole;
const ContextKey<std::string> kAuthProvidedBy;
const ContextKey<int64_t> kCookieCreationTime;
const ContextKey<bool> kHasAuthCookie;
const ContextKey<bool> kXSRFFailure;
const ContextKey<auth::servicetoken::Info> kServiceToken;
const ContextKey<std::shared_ptr<PolicyEnforcer>> kRBACEnforcer;

template <class T>
Result<T> get(const Context& ctx, const ContextKey<T>& key, std::string_view name) {
  if (const T* v = ctx.Value(key)) return *v;
  return std::unexpected(NewInvalidContextError(name));
}

// Form decoding that drops pairs it cannot decode instead of failing.
URLValues parseQueryLenient(std::string_view raw) {
  URLValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = util::QueryUnescape(pair.substr(0, eq));
    auto v = util::QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!k || !v) continue;
    out[*k].push_back(std::move(*v));
  }
  return out;
}

const URLValues* values(const Context& ctx, const ContextKey<URLValues>& key) { return ctx.Value(key); }

std::string_view keyName(const ContextKey<URLValues>& key) {
  return &key == &kPathVals ? "pathVals" : "queryVals";
}

Result<std::string> stringURLValue(const Context& ctx, const ContextKey<URLValues>& key, std::string_view name) {
  const URLValues* vals = values(ctx, key);
  if (vals == nullptr) return std::unexpected(NewInvalidContextError(keyName(key)));
  auto it = vals->find(std::string(name));
  if (it == vals->end() || it->second.empty() || it->second.front().empty()) {
    return std::unexpected(NewApiUserError(12));
  }
  return it->second.front();
}

Result<std::optional<std::string>> stringNullableURLValue(const Context& ctx, const ContextKey<URLValues>& key,
                                                          std::string_view name) {
  const URLValues* vals = values(ctx, key);
  if (vals == nullptr) return std::unexpected(NewInvalidContextError(keyName(key)));
  auto it = vals->find(std::string(name));
  if (it == vals->end() || it->second.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second.front());
}

Result<int64_t> parseInt(std::string_view s) {
  // Only an optional sign and digits, as strconv takes them.
  std::string_view text = !s.empty() && s.front() == '+' ? s.substr(1) : s;
  std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  int64_t v = 0;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc()) return v;
    return std::unexpected(Errorf("strconv.ParseInt: parsing %q: value out of range", s));
  }
  return std::unexpected(Errorf("strconv.ParseInt: parsing %q: invalid syntax", s));
}

Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::unexpected(Errorf("strconv.ParseBool: parsing %q: invalid syntax", s));
}

Result<int64_t> numericURLValue(const Context& ctx, const ContextKey<URLValues>& key, std::string_view name) {
  auto s = stringURLValue(ctx, key, name);
  if (!s) return std::unexpected(s.error());
  return parseInt(*s);
}

Result<store::GUID> guidPathValue(const Context& ctx, std::string_view name, std::string_view message) {
  auto s = StringPathVal(ctx, name);
  if (!s) return std::unexpected(s.error());
  auto g = store::GUIDFromString(*s);
  if (!g || g->IsNil()) return std::unexpected(NewApiUserErrorWithCustomMessage(3, Sprintf(message, *s)));
  return *g;
}

}  // namespace

Error NewInvalidContextError(std::string_view key) {
  return errors::Make<InvalidContextError>(std::string(key));
}

Context NewRequestContext(const Context& ctx, RequestParts r) {
  const RawRequestInfo& in = r.Request;
  Context c = WithValue(ctx, kRequestBody, std::move(r.Body));
  c = WithValue(c, kContentLength, r.ContentLength);
  c = WithValue(c, kContextChecksum, in.Header.Get("X-Content-Checksum"));
  c = WithValue(c, kQueryVals, parseQueryLenient(r.RawQuery));
  c = WithValue(c, kRequestURI, in.RequestURI);
  c = WithValue(c, kCorrelationID, in.Header.Get("X-Correlation-ID"));
  c = WithValue(c, kAuthHeader, in.Header.Get("Authorization"));
  // The server address is derived from the raw request when asked for: few
  // endpoints want it, and refusals never do.
  // Last, moved: the header is the request's largest part.
  return WithValue(c, kRawRequest, std::move(r.Request));
}

Context NewEnforcerContext(const Context& ctx, std::shared_ptr<PolicyEnforcer> enforcer) {
  return WithValue(ctx, kRBACEnforcer, std::move(enforcer));
}

Context NewPathValueContext(const Context& ctx, URLValues values) {
  return WithValue(ctx, kPathVals, std::move(values));
}

Context NewAuthUserContext(const Context& ctx, const std::optional<store::UserRecord>& user) {
  if (!user) return ctx;
  return NewAuthUserContext(ctx, std::make_shared<const store::UserRecord>(*user));
}

Context NewAuthUserContext(const Context& ctx, std::shared_ptr<const store::UserRecord> user) {
  if (!user) return ctx;
  const std::string& r = user->UserRole;
  Context c = WithValue(ctx, kAuthUser, std::move(user));
  if (r.empty() || r == "viewer") return WithValue(c, kAuthRole, auth::authroles::AuthRoleViewer);
  if (r == "publisher") return WithValue(c, kAuthRole, auth::authroles::AuthRolePublisher);
  if (r == "administrator") return WithValue(c, kAuthRole, auth::authroles::AuthRoleAdministrator);
  return c;
}

Context NewAuthProvidedByContext(const Context& ctx, std::string name) {
  return WithValue(ctx, kAuthProvidedBy, std::move(name));
}
Context NewCookieCreationTime(const Context& ctx, int64_t seconds) {
  return WithValue(ctx, kCookieCreationTime, seconds);
}
Context NewHasAuthCookie(const Context& ctx, bool flag) { return WithValue(ctx, kHasAuthCookie, flag); }
Context NewXSRFFailureContext(const Context& ctx, bool flag) { return WithValue(ctx, kXSRFFailure, flag); }
Context NewServiceTokenContext(const Context& ctx, auth::servicetoken::Info identity) {
  return WithValue(ctx, kServiceToken, std::move(identity));
}

Result<RawRequestInfo> RawRequest(const Context& ctx) { return get(ctx, kRawRequest, "rawRequest"); }
Result<std::shared_ptr<io::Reader>> RequestBody(const Context& ctx) {
  return get(ctx, kRequestBody, "requestBody");
}
Result<int64_t> RequestContentLength(const Context& ctx) { return get(ctx, kContentLength, "contentLength"); }
Result<std::string> RequestContentChecksum(const Context& ctx) {
  return get(ctx, kContextChecksum, "contextChecksum");
}
Result<std::string> CorrelationID(const Context& ctx) { return get(ctx, kCorrelationID, "correlationID"); }
Result<std::string> AuthHeader(const Context& ctx) { return get(ctx, kAuthHeader, "authHeader"); }
Result<std::string> AuthProvidedBy(const Context& ctx) { return get(ctx, kAuthProvidedBy, "authProvidedBy"); }
Result<int64_t> CookieCreationTime(const Context& ctx) {
  return get(ctx, kCookieCreationTime, "cookieCreationTime");
}
Result<URLValues> QueryValues(const Context& ctx) { return get(ctx, kQueryVals, "queryVals"); }

Result<locations::ServerAddress> ServerAddress(const Context& ctx) {
  if (const RawRequestInfo* in = ctx.Value(kRawRequest)) {
    if (auto address = locations::NewServerAddressFromRequest(in->RequestURI, in->Host, in->TLS, in->Header)) {
      return std::move(*address);
    }
  }
  return std::unexpected(errors::New("No ServerAddress in context"));
}

std::shared_ptr<PolicyEnforcer> Enforcer(const Context& ctx) {
  const std::shared_ptr<PolicyEnforcer>* e = ctx.Value(kRBACEnforcer);
  return e == nullptr ? nullptr : *e;
}

Status DemandsServerAddress::Setup(const Context& ctx) {
  auto address = apicontext::ServerAddress(ctx);
  if (!address) return std::unexpected(NewApiUserError(103));
  ServerAddress = std::move(*address);
  return Ok();
}

Result<store::UserRecord> AuthUser(const Context& ctx) {
  const auto* u = ctx.Value(kAuthUser);
  if (u == nullptr || !(*u)->Confirmed) return std::unexpected(NewInvalidContextError("authUser"));
  return **u;
}

Result<store::UserRecord> AuthUserAllowUnconfirmed(const Context& ctx) {
  if (const auto* u = ctx.Value(kAuthUser)) return **u;
  return std::unexpected(NewInvalidContextError("authUser"));
}

WithErr<AuthRole> AuthUserRole(const Context& ctx) {
  if (const AuthRole* r = ctx.Value(kAuthRole)) return {*r, std::nullopt};
  return {auth::authroles::AuthRoleViewer, NewInvalidContextError("authRole")};
}

WithErr<bool> XSRFFailure(const Context& ctx) {
  if (const bool* b = ctx.Value(kXSRFFailure)) return {*b, std::nullopt};
  return {true, NewInvalidContextError("xsrfFailure")};
}

WithErr<bool> HasAuthCookie(const Context& ctx) {
  if (const bool* b = ctx.Value(kHasAuthCookie)) return {*b, std::nullopt};
  return {false, NewInvalidContextError("hasAuthCookie")};
}

bool IsServiceToken(const Context& ctx) { return ctx.Value(kServiceToken) != nullptr; }

bool HasScope(const Context& ctx, std::string_view required) {
  const auth::servicetoken::Info* t = ctx.Value(kServiceToken);
  if (t == nullptr) return false;
  for (const std::string& s : t->Scopes) {
    if (s == required) return true;
  }
  return false;
}

Result<std::string> StringPathVal(const Context& ctx, std::string_view name) {
  return stringURLValue(ctx, kPathVals, name);
}
Result<int64_t> NumericPathVal(const Context& ctx, std::string_view name) {
  return numericURLValue(ctx, kPathVals, name);
}
Result<std::string> StringQueryVal(const Context& ctx, std::string_view name) {
  return stringURLValue(ctx, kQueryVals, name);
}
Result<int64_t> NumericQueryVal(const Context& ctx, std::string_view name) {
  return numericURLValue(ctx, kQueryVals, name);
}
Result<bool> BooleanQueryVal(const Context& ctx, std::string_view name) {
  auto s = stringURLValue(ctx, kQueryVals, name);
  if (!s) return std::unexpected(s.error());
  return parseBool(*s);
}

Result<std::optional<bool>> NullBooleanQueryVal(const Context& ctx, std::string_view name) {
  auto s = stringNullableURLValue(ctx, kQueryVals, name);
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::optional<bool>{};
  auto b = parseBool(**s);
  if (b) return std::optional<bool>(*b);
  if ((*s)->find_first_not_of(" \t") == std::string::npos) return std::optional<bool>{};
  return std::unexpected(b.error());
}

Result<int64_t> TargetId(const Context& ctx) {
  auto s = StringPathVal(ctx, "id");
  if (!s) return std::unexpected(s.error());
  auto n = parseInt(*s);
  if (!n) return std::unexpected(NewApiUserErrorWithCustomMessage(3, Sprintf("invalid numeric path value: %s", *s)));
  return *n;
}

Result<store::GUID> TargetGUID(const Context& ctx) { return guidPathValue(ctx, "guid", "invalid GUID: %s"); }
Result<store::GUID> TargetGUIDAsID(const Context& ctx) { return guidPathValue(ctx, "id", "invalid GUID: %s"); }
Result<std::string> TargetKey(const Context& ctx) { return StringPathVal(ctx, "key"); }

void ContainsUser::Setup(const Context& ctx) {
  auto u = AuthUser(ctx);
  User = u ? std::optional(*u) : std::nullopt;
  Role = AuthUserRole(ctx).value;
}

namespace {

template <class Rec>
Status demandUser(const Context& ctx, Rec& rec, Result<store::UserRecord> user) {
  if (IsServiceToken(ctx)) return std::unexpected(NewApiUserError(22));
  auto role = AuthUserRole(ctx);
  if (!user || role.err) return std::unexpected(NewApiUserError(24));
  rec.User = std::move(*user);
  rec.Role = role.value;
  return {};
}

}  // namespace

Status DemandsUser::Setup(const Context& ctx) { return demandUser(ctx, *this, AuthUser(ctx)); }
Status DemandsAdministrator::Setup(const Context& ctx) {
  if (Status s = DemandsUser::Setup(ctx); !s) return s;
  if (Role != auth::authroles::AuthRoleAdministrator) return std::unexpected(NewApiUserError(22));
  return {};
}
Status DemandsUserAllowUnconfirmed::Setup(const Context& ctx) {
  return demandUser(ctx, *this, AuthUserAllowUnconfirmed(ctx));
}

Status DemandsTargetId::Setup(const Context& ctx) {
  auto id = TargetId(ctx);
  if (!id) return std::unexpected(id.error());
  Id = *id;
  return {};
}

Status DemandsTargetGUID::Setup(const Context& ctx) {
  auto g = TargetGUID(ctx);
  if (!g) return std::unexpected(g.error());
  GUID = *g;
  return {};
}

Status DemandsTargetGUIDAsID::Setup(const Context& ctx) {
  auto g = TargetGUIDAsID(ctx);
  if (!g) return std::unexpected(g.error());
  GUID = *g;
  return {};
}

Status DemandsKey::Setup(const Context& ctx) {
  auto k = TargetKey(ctx);
  if (!k) return std::unexpected(NewApiUserError(12));
  Key = *k;
  return {};
}

Status DemandsGuid::Setup(const Context& ctx) {
  if (!StringPathVal(ctx, "key")) return std::unexpected(NewApiUserError(12));
  HY_TRY_ASSIGN(Guid, guidPathValue(ctx, "key", "invalid GUID: %s"));
  return {};
}

Status DemandsUserGuid::Setup(const Context& ctx) {
  HY_TRY_ASSIGN(UserGuid, guidPathValue(ctx, "user_key", "invalid user GUID: %s"));
  return {};
}

Status DemandsEnvironmentPermissionGuid::Setup(const Context& ctx) {
  HY_TRY_ASSIGN(EnvironmentPermissionGuid, guidPathValue(ctx, "env_permission_guid", "invalid GUID: %s"));
  return {};
}

Status DemandsTargetIdOrGUID::Setup(const Context& ctx) {
  if (auto id = NumericPathVal(ctx, "id")) {
    if (AllowedIdType != "ID_ONLY" && AllowedIdType != "ID_AND_GUID") return std::unexpected(NewApiUserError(25));
    Id = *id;
    return {};
  }
  HY_TRY_ASSIGN(store::GUID g, guidPathValue(ctx, "id", "invalid GUID: %s"));
  if (AllowedIdType != "GUID_ONLY" && AllowedIdType != "ID_AND_GUID") return std::unexpected(NewApiUserError(25));
  GUID = g;
  return {};
}

Status DemandsTargetIdOrKey::Setup(const Context& ctx) {
  if (auto id = NumericPathVal(ctx, "id")) {
    if (AllowedIdType != "ID_ONLY" && AllowedIdType != "ID_AND_KEY") return std::unexpected(NewApiUserError(25));
    Id = *id;
    return {};
  }
  HY_TRY_ASSIGN(std::string text, StringPathVal(ctx, "id"));
  if ((AllowedIdType != "KEY_ONLY" && AllowedIdType != "ID_AND_KEY") || text.size() != 8) {
    return std::unexpected(NewApiUserError(25));
  }
  Key = std::move(text);
  return {};
}

Result<std::optional<util::TimePoint>> NullTimeQueryVal(const Context& ctx, std::string_view name) {
  HY_TRY_ASSIGN(auto text, stringNullableURLValue(ctx, kQueryVals, name));
  if (!text) return std::optional<util::TimePoint>{};
  std::string_view t = *text;
  size_t first = t.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::optional<util::TimePoint>{};
  t = t.substr(first, t.find_last_not_of(" \t\r\n") - first + 1);
  auto parsed = util::ParseTime(util::kRFC3339, t);
  if (!parsed) return std::unexpected(NewApiUserError(136));
  return std::optional<util::TimePoint>(*parsed);
}

Status DemandsCorrelationID::Setup(const Context& ctx) {
  auto id = apicontext::CorrelationID(ctx);
  CorrelationID = id.value_or("");
  if (!id) return std::unexpected(id.error());
  CorrelationIDLogger = zqlog::WithFields({{"correlation_id", CorrelationID}});
  return {};
}

}  // namespace halyard::api::apicontext
