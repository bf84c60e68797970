#include "api/apicontext/apicontext.h"

#include <charconv>
#include <mutex>
#include <thread>

#include "api/api_error.h"
#include "util/fmt.h"
#include "util/url.h"

namespace halyard::api::apicontext {

namespace internal {

// Body, length and query are fixed at creation. The rest is read through
// the views, which point at the caller's request until its lease ends and
// at owned afterwards; mu guards that switch from the other threads.
struct RequestData {
  std::shared_ptr<io::Reader> body;
  int64_t contentLength = 0;
  URLValues query;
  // False for NewRequestContext: its path values come from their own key.
  bool hasPath = false;

  mutable std::mutex mu;
  std::string_view method, uri, host, remote;
  bool tls = false;
  const util::Header* header = nullptr;
  std::span<const std::pair<std::string, std::string>> path;
  std::optional<RawRequestInfo> owned;
  std::vector<std::pair<std::string, std::string>> ownedPath;
  // The lease's thread, the only one that switches the views, and only as
  // the lease ends; none when they point at owned from the start.
  std::thread::id leaseThread;

  // mu, held while the views may switch under the caller: a reader on the
  // lease's own thread is ordered with the switch already, and every API
  // request reads through here.
  std::unique_lock<std::mutex> readLock() const {
    if (leaseThread == std::thread::id() || leaseThread == std::this_thread::get_id()) return {};
    return std::unique_lock(mu);
  }

  // Points the views at owned. Callers hold mu, or have the only reference.
  void viewOwned() {
    method = owned->Method;
    uri = owned->RequestURI;
    host = owned->Host;
    remote = owned->RemoteAddr;
    tls = owned->TLS;
    header = &owned->Header;
    path = ownedPath;
  }

  // A name, not a view: the literals the callers pass are settled as
  // canonical when compiled, not at every call.
  std::string headerValue(util::HeaderName name) const {
    std::string v;
    assignHeaderValue(name, v);
    return v;
  }
  // The same into out, copied once; empty without one.
  void assignHeaderValue(util::HeaderName name, std::string& out) const {
    const auto lock = readLock();
    const auto given = header->Values(name);
    if (given.empty()) {
      out.clear();
    } else {
      out.assign(given.front());
    }
  }
};

}  // namespace internal

RequestLease::~RequestLease() {
  // Only the lease holds the data once every context made from it is gone.
  if (!data_ || data_.use_count() == 1) return;
  std::lock_guard lock(data_->mu);
  internal::RequestData& d = *data_;
  d.owned.emplace(RawRequestInfo{std::string(d.method), std::string(d.uri), std::string(d.host),
                                 std::string(d.remote), d.tls, *d.header});
  d.ownedPath.assign(d.path.begin(), d.path.end());
  d.viewOwned();
}

namespace {

using auth::authroles::AuthRole;

// One key per value, each a distinct object so that no other package's key
// can equal it.
// The request's values are one context value: a request's context is made
// on every API request, refusals included, and each value is an allocation.
const ContextKey<internal::RequestData> kRequest;
const ContextKey<URLValues> kPathVals;
// The user and the role read from it are one value, set together.
struct authUser {
  std::shared_ptr<const store::UserRecord> user;
  // One of the role constants; null when the text names none.
  const AuthRole* role = nullptr;
};
const ContextKey<authUser> kAuthUser;
const ContextKey<std::string> kAuthProvidedBy;
const ContextKey<int64_t> kCookieCreationTime;
// The two cookie flags are one value, as both are set on every API request;
// a flag not set is absent, as with a value of its own.
struct cookieFlags {
  std::optional<bool> hasAuthCookie;
  std::optional<bool> xsrfFailure;
};
const ContextKey<cookieFlags> kCookieFlags;
const ContextKey<auth::servicetoken::Info> kServiceToken;
const ContextKey<std::shared_ptr<PolicyEnforcer>> kRBACEnforcer;

const AuthRole* roleOf(const Context& ctx) {
  const authUser* u = ctx.Value(kAuthUser);
  return u ? u->role : nullptr;
}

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

const internal::RequestData* requestData(const Context& ctx) {
  return ctx.Value(kRequest);
}

enum class Values { kPath, kQuery };

std::optional<std::string> firstOf(const URLValues& vals, std::string_view name) {
  auto it = vals.find(std::string(name));
  if (it == vals.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// Calls f with the first path value of name, a view valid for the call,
// when there is one; false when the context holds no path values at all.
template <class F>
bool withFirstPathValue(const Context& ctx, std::string_view name, F&& f) {
  if (const URLValues* vals = ctx.Value(kPathVals)) {
    auto it = vals->find(std::string(name));
    if (it != vals->end() && !it->second.empty()) f(std::string_view(it->second.front()));
    return true;
  }
  const internal::RequestData* d = requestData(ctx);
  if (d == nullptr || !d->hasPath) return false;
  const auto lock = d->readLock();
  for (const auto& [n, v] : d->path) {
    if (n == name) {
      f(std::string_view(v));
      break;
    }
  }
  return true;
}

// The first value of name, nullopt when there is none; the context error
// when the context holds no values of that kind at all.
Result<std::optional<std::string>> firstValue(const Context& ctx, Values which, std::string_view name) {
  const internal::RequestData* d = requestData(ctx);
  if (which == Values::kQuery) {
    if (d == nullptr) return std::unexpected(NewInvalidContextError("queryVals"));
    return firstOf(d->query, name);
  }
  std::optional<std::string> out;
  if (!withFirstPathValue(ctx, name, [&](std::string_view v) { out.emplace(v); })) {
    return std::unexpected(NewInvalidContextError("pathVals"));
  }
  return out;
}

// The first path value of name as firstValue finds it, assigned to out in
// place: false, out unchanged, when there is none, it is empty, or the
// context holds no path values.
bool assignFirstPathValue(const Context& ctx, std::string_view name, std::string& out) {
  bool found = false;
  withFirstPathValue(ctx, name, [&](std::string_view v) {
    if (v.empty()) return;
    out.assign(v);
    found = true;
  });
  return found;
}

Result<std::string> stringURLValue(const Context& ctx, Values which, std::string_view name) {
  HY_TRY_ASSIGN(std::optional<std::string> v, firstValue(ctx, which, name));
  if (!v || v->empty()) return std::unexpected(NewApiUserError(12));
  return std::move(*v);
}

Result<std::optional<std::string>> stringNullableURLValue(const Context& ctx, Values which, std::string_view name) {
  return firstValue(ctx, which, name);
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

Result<int64_t> numericURLValue(const Context& ctx, Values which, std::string_view name) {
  auto s = stringURLValue(ctx, which, name);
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
  auto [c, d] = WithValueInPlace(ctx, kRequest);
  d->body = std::move(r.Body);
  d->contentLength = r.ContentLength;
  d->query = parseQueryLenient(r.RawQuery);
  d->owned.emplace(std::move(r.Request));
  d->viewOwned();
  return c;
}

Context NewBorrowedRequestContext(const Context& ctx, RequestView r, RequestLease& lease) {
  auto [c, d] = WithValueInPlace(ctx, kRequest);
  d->body = std::move(r.Body);
  d->contentLength = r.ContentLength;
  if (!r.RawQuery.empty()) d->query = parseQueryLenient(r.RawQuery);
  d->hasPath = true;
  d->method = r.Method;
  d->uri = r.RequestURI;
  d->host = r.Host;
  d->remote = r.RemoteAddr;
  d->tls = r.TLS;
  d->header = r.Header;
  d->path = r.PathValues;
  d->leaseThread = std::this_thread::get_id();
  lease.data_ = std::move(d);
  return c;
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

namespace {

// The role user's record names, read against ctx.
const AuthRole* storedRole(const Context& ctx, const store::UserRecord& user) {
  // As views: a length settles most comparisons, where a text's compare
  // with a C string measures the literal and compares bytes first.
  const std::string_view r = user.UserRole;
  if (r.empty() || r == "viewer") return &auth::authroles::AuthRoleViewer;
  if (r == "publisher") return &auth::authroles::AuthRolePublisher;
  if (r == "administrator") return &auth::authroles::AuthRoleAdministrator;
  // A role text it does not know leaves the one set before.
  if (const authUser* outer = ctx.Value(kAuthUser)) return outer->role;
  return nullptr;
}

}  // namespace

Context NewAuthUserContext(const Context& ctx, std::shared_ptr<const store::UserRecord> user) {
  if (!user) return ctx;
  const AuthRole* role = storedRole(ctx, *user);
  return WithValue(ctx, kAuthUser, authUser{std::move(user), role});
}

Context NewSignedInContext(const Context& ctx, std::shared_ptr<const store::UserRecord> user, std::string providedBy,
                           int64_t cookieCreationSeconds, bool hasAuthCookie, bool xsrfFailure) {
  const AuthRole* role = storedRole(ctx, *user);
  return WithValues(ctx, std::pair{&kAuthUser, authUser{std::move(user), role}},
                    std::pair{&kAuthProvidedBy, std::move(providedBy)},
                    std::pair{&kCookieCreationTime, cookieCreationSeconds},
                    std::pair{&kCookieFlags, cookieFlags{hasAuthCookie, xsrfFailure}});
}

Context NewAuthProvidedByContext(const Context& ctx, std::string name) {
  return WithValue(ctx, kAuthProvidedBy, std::move(name));
}
Context NewCookieCreationTime(const Context& ctx, int64_t seconds) {
  return WithValue(ctx, kCookieCreationTime, seconds);
}
namespace {

cookieFlags flagsOf(const Context& ctx) {
  const cookieFlags* f = ctx.Value(kCookieFlags);
  return f ? *f : cookieFlags{};
}

}  // namespace

Context NewHasAuthCookie(const Context& ctx, bool flag) {
  cookieFlags f = flagsOf(ctx);
  f.hasAuthCookie = flag;
  return WithValue(ctx, kCookieFlags, f);
}
Context NewXSRFFailureContext(const Context& ctx, bool flag) {
  cookieFlags f = flagsOf(ctx);
  f.xsrfFailure = flag;
  return WithValue(ctx, kCookieFlags, f);
}
Context NewCookieFlagsContext(const Context& ctx, bool hasAuthCookie, bool xsrfFailure) {
  return WithValue(ctx, kCookieFlags, cookieFlags{hasAuthCookie, xsrfFailure});
}
Context NewServiceTokenContext(const Context& ctx, auth::servicetoken::Info identity) {
  return WithValue(ctx, kServiceToken, std::move(identity));
}

Result<RawRequestInfo> RawRequest(const Context& ctx) {
  const internal::RequestData* d = requestData(ctx);
  if (d == nullptr) return std::unexpected(NewInvalidContextError("rawRequest"));
  const auto lock = d->readLock();
  return RawRequestInfo{std::string(d->method), std::string(d->uri), std::string(d->host), std::string(d->remote),
                        d->tls, *d->header};
}
Result<std::shared_ptr<io::Reader>> RequestBody(const Context& ctx) {
  const internal::RequestData* d = requestData(ctx);
  if (d == nullptr) return std::unexpected(NewInvalidContextError("requestBody"));
  return d->body;
}
Result<int64_t> RequestContentLength(const Context& ctx) {
  const internal::RequestData* d = requestData(ctx);
  if (d == nullptr) return std::unexpected(NewInvalidContextError("contentLength"));
  return d->contentLength;
}
Result<std::string> RequestContentChecksum(const Context& ctx) {
  const internal::RequestData* d = requestData(ctx);
  if (d == nullptr) return std::unexpected(NewInvalidContextError("contextChecksum"));
  return d->headerValue("X-Content-Checksum");
}
Result<std::string> CorrelationID(const Context& ctx) {
  const internal::RequestData* d = requestData(ctx);
  if (d == nullptr) return std::unexpected(NewInvalidContextError("correlationID"));
  return d->headerValue("X-Correlation-Id");
}
Result<std::string> AuthHeader(const Context& ctx) {
  const internal::RequestData* d = requestData(ctx);
  if (d == nullptr) return std::unexpected(NewInvalidContextError("authHeader"));
  return d->headerValue("Authorization");
}
Result<std::string> AuthProvidedBy(const Context& ctx) { return get(ctx, kAuthProvidedBy, "authProvidedBy"); }
Result<int64_t> CookieCreationTime(const Context& ctx) {
  return get(ctx, kCookieCreationTime, "cookieCreationTime");
}
Result<URLValues> QueryValues(const Context& ctx) {
  const internal::RequestData* d = requestData(ctx);
  if (d == nullptr) return std::unexpected(NewInvalidContextError("queryVals"));
  return d->query;
}

Result<locations::ServerAddress> ServerAddress(const Context& ctx) {
  if (const internal::RequestData* d = requestData(ctx)) {
    const auto lock = d->readLock();
    if (auto address = locations::NewServerAddressFromRequest(d->uri, d->host, d->tls, *d->header)) {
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
  const authUser* u = ctx.Value(kAuthUser);
  if (u == nullptr || !u->user->Confirmed) return std::unexpected(NewInvalidContextError("authUser"));
  return *u->user;
}

Result<store::UserRecord> AuthUserAllowUnconfirmed(const Context& ctx) {
  if (const authUser* u = ctx.Value(kAuthUser)) return *u->user;
  return std::unexpected(NewInvalidContextError("authUser"));
}

WithErr<AuthRole> AuthUserRole(const Context& ctx) {
  if (const AuthRole* r = roleOf(ctx)) return {*r, std::nullopt};
  return {auth::authroles::AuthRoleViewer, NewInvalidContextError("authRole")};
}

WithErr<bool> XSRFFailure(const Context& ctx) {
  if (const cookieFlags* f = ctx.Value(kCookieFlags); f && f->xsrfFailure) return {*f->xsrfFailure, std::nullopt};
  return {true, NewInvalidContextError("xsrfFailure")};
}

WithErr<bool> HasAuthCookie(const Context& ctx) {
  if (const cookieFlags* f = ctx.Value(kCookieFlags); f && f->hasAuthCookie) return {*f->hasAuthCookie, std::nullopt};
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
  return stringURLValue(ctx, Values::kPath, name);
}
Result<int64_t> NumericPathVal(const Context& ctx, std::string_view name) {
  return numericURLValue(ctx, Values::kPath, name);
}
Result<std::string> StringQueryVal(const Context& ctx, std::string_view name) {
  return stringURLValue(ctx, Values::kQuery, name);
}
Result<int64_t> NumericQueryVal(const Context& ctx, std::string_view name) {
  return numericURLValue(ctx, Values::kQuery, name);
}
Result<bool> BooleanQueryVal(const Context& ctx, std::string_view name) {
  auto s = stringURLValue(ctx, Values::kQuery, name);
  if (!s) return std::unexpected(s.error());
  return parseBool(*s);
}

Result<std::optional<bool>> NullBooleanQueryVal(const Context& ctx, std::string_view name) {
  auto s = stringNullableURLValue(ctx, Values::kQuery, name);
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

namespace {

// The context's user, confirmed unless allowed otherwise, or null. Refusals
// only test for it: no context error is made for them.
const store::UserRecord* userOf(const Context& ctx, bool allowUnconfirmed) {
  const authUser* u = ctx.Value(kAuthUser);
  if (u == nullptr || (!allowUnconfirmed && !u->user->Confirmed)) return nullptr;
  return u->user.get();
}

}  // namespace

const store::UserRecord CallerRecord::kEmpty;

void ContainsUser::Setup(const Context& ctx) {
  const store::UserRecord* u = userOf(ctx, false);
  User = u ? std::optional(*u) : std::nullopt;
  const AuthRole* r = roleOf(ctx);
  Role = r ? *r : auth::authroles::AuthRoleViewer;
}

namespace {

constexpr std::string_view kNotConfirmedYet =
    "This account is not confirmed yet: its confirmation link confirms it, which an administrator sends or hands "
    "out from the dashboard's People page.";

template <class Rec>
Status demandUser(const Context& ctx, Rec& rec, bool allowUnconfirmed) {
  if (IsServiceToken(ctx)) return std::unexpected(NewApiUserError(22));
  const store::UserRecord* user = userOf(ctx, allowUnconfirmed);
  const AuthRole* role = roleOf(ctx);
  if (user == nullptr || role == nullptr) {
    // Signed in but not confirmed: the bare refusal reads as if the sign-in
    // had failed, so it says what is missing and what mends it.
    if (const authUser* u = ctx.Value(kAuthUser); u != nullptr && !u->user->Confirmed) {
      return std::unexpected(NewApiUserErrorWithAppendedMessage(24, kNotConfirmedYet));
    }
    return std::unexpected(NewApiUserError(24));
  }
  rec.User.Share(ctx.Value(kAuthUser)->user);
  rec.Role = *role;
  return {};
}

}  // namespace

Status DemandsUser::Setup(const Context& ctx) { return demandUser(ctx, *this, false); }
Status DemandsAdministrator::Setup(const Context& ctx) {
  if (Status s = DemandsUser::Setup(ctx); !s) return s;
  if (Role != auth::authroles::AuthRoleAdministrator) return std::unexpected(NewApiUserError(22));
  return {};
}
Status DemandsUserAllowUnconfirmed::Setup(const Context& ctx) {
  return demandUser(ctx, *this, true);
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
  if (!assignFirstPathValue(ctx, "key", Key)) return std::unexpected(NewApiUserError(12));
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
  HY_TRY_ASSIGN(auto text, stringNullableURLValue(ctx, Values::kQuery, name));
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
  const internal::RequestData* d = requestData(ctx);
  if (d == nullptr) {
    CorrelationID.clear();
    return std::unexpected(NewInvalidContextError("correlationID"));
  }
  d->assignHeaderValue("X-Correlation-Id", CorrelationID);
  // The identifier lives beside the logger: the logger reads it there.
  CorrelationIDLogger.Borrow(&CorrelationID);
  return {};
}

CorrelationLogger::CorrelationLogger(const CorrelationLogger& other) {
  std::lock_guard lock(other.mu_);
  if (const std::string* id = other.id()) id_ = *id;
  logger_ = other.logger_;
}

CorrelationLogger& CorrelationLogger::operator=(const CorrelationLogger& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
  const std::string* id = other.id();
  id_ = id ? std::optional<std::string>(*id) : std::nullopt;
  borrowed_ = nullptr;
  logger_ = other.logger_;
  return *this;
}

// The setters take no lock: they drop the logger that get() handed out, so
// a caller may not run them while another thread uses this one anyway.
void CorrelationLogger::Set(std::string id) {
  id_ = std::move(id);
  borrowed_ = nullptr;
  logger_.reset();
}

void CorrelationLogger::Borrow(const std::string* id) {
  id_.reset();
  borrowed_ = id;
  logger_.reset();
}

const std::shared_ptr<zqlog::Logger>& CorrelationLogger::get() const {
  std::lock_guard lock(mu_);
  if (!logger_) {
    if (const std::string* i = id()) logger_ = zqlog::WithFields({{"correlation_id", *i}});
  }
  return logger_;
}

}  // namespace halyard::api::apicontext
