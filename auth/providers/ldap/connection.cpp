#include "auth/providers/ldap/connection.h"

#include <lber.h>
#include <ldap.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "api/api_error.h"
#include "auth/providers/ldap/errors.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/random.h"
#include "util/text_helpers.h"

namespace halyard::auth::providers::ldap {
namespace {

constexpr int kOpenSeconds = 60;
constexpr int kAPIErrorTooManySearchResults = 83;

// The library's diagnostic for the last operation on conn, or "".
std::string diagnostic(LDAP* conn) {
  char* msg = nullptr;
  if (conn == nullptr || ::ldap_get_option(conn, LDAP_OPT_DIAGNOSTIC_MESSAGE, &msg) != LDAP_OPT_SUCCESS ||
      msg == nullptr) {
    return "";
  }
  std::string out(msg);
  ::ldap_memfree(msg);
  return out;
}

Error libraryError(LDAP* conn, int code) { return NewLDAPError(code, diagnostic(conn)); }

timeval toTimeval(Duration d) {
  const int64_t us = d.ns / 1000;
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

Status applyTLS(LDAP* conn, const TLSConfig& tls) {
  int require = tls.InsecureSkipVerify ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
  int rc = ::ldap_set_option(conn, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
  if (rc == LDAP_OPT_SUCCESS && tls.OwnRoots) {
    // An empty file trusts nothing; /dev/null stands for it so that the
    // library does not fall back to the system's roots.
    const std::string file = tls.EmptyPool ? "/dev/null" : tls.CAFile;
    rc = ::ldap_set_option(conn, LDAP_OPT_X_TLS_CACERTFILE, file.c_str());
    if (rc == LDAP_OPT_SUCCESS) rc = ::ldap_set_option(conn, LDAP_OPT_X_TLS_CACERTDIR, nullptr);
  }
  // A context of its own, so that sections never share trust settings.
  int isServer = 0;
  if (rc == LDAP_OPT_SUCCESS) rc = ::ldap_set_option(conn, LDAP_OPT_X_TLS_NEWCTX, &isServer);
  if (rc != LDAP_OPT_SUCCESS) return Unexpected(libraryError(conn, rc));
  return Ok();
}

std::vector<char*> attributeList(const std::vector<std::string>& attributes) {
  std::vector<char*> out;
  out.reserve(attributes.size() + 1);
  for (const std::string& a : attributes) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

Entry readEntry(LDAP* conn, LDAPMessage* msg) {
  Entry e;
  if (char* dn = ::ldap_get_dn(conn, msg)) {
    e.DN = dn;
    ::ldap_memfree(dn);
  }
  BerElement* ber = nullptr;
  for (char* name = ::ldap_first_attribute(conn, msg, &ber); name != nullptr;
       name = ::ldap_next_attribute(conn, msg, ber)) {
    Attribute a{name, {}};
    if (berval** values = ::ldap_get_values_len(conn, msg, name)) {
      for (berval** v = values; *v != nullptr; v++) a.Values.emplace_back((*v)->bv_val, (*v)->bv_len);
      ::ldap_value_free_len(values);
    }
    ::ldap_memfree(name);
    e.Attributes.push_back(std::move(a));
  }
  if (ber != nullptr) ::ber_free(ber, 0);
  return e;
}

void readReferences(LDAP* conn, LDAPMessage* msg, std::vector<std::string>& out) {
  char** refs = nullptr;
  if (::ldap_parse_reference(conn, msg, &refs, nullptr, 0) != LDAP_SUCCESS || refs == nullptr) return;
  for (char** r = refs; *r != nullptr; r++) out.emplace_back(*r);
  ::ber_memvfree(reinterpret_cast<void**>(refs));
}

struct MessageFree {
  void operator()(LDAPMessage* m) const { ::ldap_msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageFree>;

}  // namespace

int wholeSeconds(Duration d) { return static_cast<int>(d.ns / 1000000000); }

Connection::Connection(std::shared_ptr<zqlog::DebugLogger> debugLogger, LDAP* conn, std::string id)
    : ID(std::move(id)), debugLogger_(std::move(debugLogger)), conn_(conn) {}

Connection::~Connection() {
  if (conn_ != nullptr) ::ldap_unbind_ext_s(conn_, nullptr, nullptr);
}

void Connection::Close() {
  if (conn_ == nullptr) return;
  ::ldap_unbind_ext_s(conn_, nullptr, nullptr);
  conn_ = nullptr;
}

Status Connection::SimpleBind(const std::string& name, const std::string& password) {
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  const int rc = ::ldap_sasl_bind_s(conn_, name.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return Unexpected(libraryError(conn_, rc));
  return Ok();
}

Status Connection::StartTLS() {
  const int rc = ::ldap_start_tls_s(conn_, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return Unexpected(libraryError(conn_, rc));
  return Ok();
}

// The library traces only process-wide, every connection at once, so the
// connection traces its own requests and answers.
void Connection::EnableTracing() { tracing_ = true; }

void Connection::trace(const std::string& line) {
  if (tracing_) debugLogger_->Debugf("[TRACE] %s", line);
}

void Connection::DebugResultLDAPEntry(std::string_view message, const Entry& entry) {
  if (!debugLogger_->Enabled()) return;
  std::string json = "{\"DN\":";
  util::AppendJSONString(json, entry.DN);
  json += ",\"Attributes\":[";
  for (size_t i = 0; i < entry.Attributes.size(); i++) {
    const Attribute& a = entry.Attributes[i];
    if (i > 0) json += ',';
    json += "{\"Name\":";
    util::AppendJSONString(json, a.Name);
    json += ",\"Values\":[";
    for (size_t j = 0; j < a.Values.size(); j++) {
      if (j > 0) json += ',';
      util::AppendJSONString(json, a.Values[j]);
    }
    json += "],\"ByteValues\":[";
    for (size_t j = 0; j < a.Values.size(); j++) {
      if (j > 0) json += ',';
      json += '"';
      util::AppendBase64(json, a.Values[j]);
      json += '"';
    }
    json += "]}";
  }
  json += "]}";
  debugLogger_->WithFields({{"results", json}})->Debugf("%s", message);
}

Result<SearchResult> Connection::searchPage(const SearchRequest& request, uint32_t pageSize, std::string& cookie) {
  int timeLimit = request.TimeLimit;
  ::ldap_set_option(conn_, LDAP_OPT_TIMELIMIT, &timeLimit);
  int deref = request.DerefAliases;
  ::ldap_set_option(conn_, LDAP_OPT_DEREF, &deref);
  LDAPControl* page = nullptr;
  if (pageSize > 0) {
    berval c{static_cast<ber_len_t>(cookie.size()), cookie.data()};
    const int rc = ::ldap_create_page_control(conn_, static_cast<ber_int_t>(pageSize), cookie.empty() ? nullptr : &c,
                                              0, &page);
    if (rc != LDAP_SUCCESS) return Unexpected(libraryError(conn_, rc));
  }
  LDAPControl* controls[] = {page, nullptr};
  std::vector<char*> attrs = attributeList(request.Attributes);
  trace(Sprintf("search request: base %q, scope %d, filter %q, attributes %v, page size %d, cookie %d bytes",
               request.BaseDN, static_cast<int>(request.scope), request.Filter, request.Attributes, pageSize,
               cookie.size()));
  LDAPMessage* raw = nullptr;
  // A null time-out: the connection's request time-out applies.
  int rc = ::ldap_search_ext_s(conn_, request.BaseDN.c_str(), static_cast<int>(request.scope),
                               request.Filter.c_str(), attrs.data(), request.TypesOnly ? 1 : 0,
                               page != nullptr ? controls : nullptr, nullptr, nullptr, request.SizeLimit, &raw);
  MessagePtr res(raw);
  if (page != nullptr) ::ldap_control_free(page);
  if (rc != LDAP_SUCCESS) {
    Error err = libraryError(conn_, rc);
    trace("search failed: " + err.Message());
    return Unexpected(err);
  }

  SearchResult out;
  LDAPControl** serverControls = nullptr;
  for (LDAPMessage* m = ::ldap_first_message(conn_, res.get()); m != nullptr; m = ::ldap_next_message(conn_, m)) {
    switch (::ldap_msgtype(m)) {
      case LDAP_RES_SEARCH_ENTRY: {
        out.Entries.push_back(readEntry(conn_, m));
        std::string names;
        for (const Attribute& a : out.Entries.back().Attributes) names += " " + a.Name + "(" + std::to_string(a.Values.size()) + ")";
        trace("search entry: " + out.Entries.back().DN + names);
        break;
      }
      case LDAP_RES_SEARCH_REFERENCE:
        readReferences(conn_, m, out.Referrals);
        trace("search reference");
        break;
      case LDAP_RES_SEARCH_RESULT: {
        int code = LDAP_SUCCESS;
        char* diag = nullptr;
        rc = ::ldap_parse_result(conn_, m, &code, nullptr, &diag, nullptr, &serverControls, 0);
        std::string text = diag != nullptr ? diag : "";
        if (diag != nullptr) ::ldap_memfree(diag);
        if (rc != LDAP_SUCCESS) code = rc;
        trace(Sprintf("search result: code %d %q", code, text));
        if (code != LDAP_SUCCESS) {
          if (serverControls != nullptr) ::ldap_controls_free(serverControls);
          return Unexpected(NewLDAPError(code, text));
        }
        break;
      }
      default:
        break;
    }
  }
  cookie.clear();
  if (serverControls != nullptr) {
    if (LDAPControl* resp = ::ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, serverControls, nullptr)) {
      ber_int_t count = 0;
      berval next{0, nullptr};
      if (::ldap_parse_pageresponse_control(conn_, resp, &count, &next) == LDAP_SUCCESS && next.bv_val != nullptr) {
        cookie.assign(next.bv_val, next.bv_len);
        ::ber_memfree(next.bv_val);
      }
    }
    ::ldap_controls_free(serverControls);
  }
  return out;
}

Result<SearchResult> Connection::Search(const SearchRequest& request) {
  std::string cookie;
  return searchPage(request, 0, cookie);
}

Result<SearchResult> Connection::SearchWithPaging(const SearchRequest& request, uint32_t pageSize) {
  SearchResult all;
  std::string cookie;
  do {
    Result<SearchResult> page = searchPage(request, pageSize, cookie);
    if (!page) return page;
    for (Entry& e : page->Entries) all.Entries.push_back(std::move(e));
    for (std::string& r : page->Referrals) all.Referrals.push_back(std::move(r));
  } while (!cookie.empty());
  return all;
}

Result<TLSConfig> getTLSConfig(const config::LDAPConfig& conf) {
  TLSConfig tls;
  tls.ServerName = conf.ServerAddress.substr(0, conf.ServerAddress.find(':'));
  tls.InsecureSkipVerify = conf.ServerTLSInsecure;
  if (conf.TLSCACertificate.empty()) return tls;
  std::ifstream in(conf.TLSCACertificate, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  if (!in.is_open() || in.bad()) {
    return Unexpected(Errorf("open %s: %s", conf.TLSCACertificate, std::string(std::strerror(errno))));
  }
  tls.OwnRoots = true;
  tls.CAFile = conf.TLSCACertificate;
  tls.EmptyPool = content.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos;
  return tls;
}

std::unique_ptr<Connection> NewConnection(const std::shared_ptr<zqlog::DebugLogger>& debugLogger, LDAP* conn,
                                          std::string id) {
  auto narrowed = debugLogger->WithSubRegion("connection")->WithFields({{"connection_id", id}});
  return std::make_unique<Connection>(std::move(narrowed), conn, std::move(id));
}

Result<std::unique_ptr<Connection>> getConnection(const std::shared_ptr<zqlog::DebugLogger>& debugLogger,
                                                  const config::LDAPConfig& conf) {
  debugLogger->Debugf("Getting LDAP connection");
  std::optional<TLSConfig> tls;
  if (conf.TLS) {
    Result<TLSConfig> t = getTLSConfig(conf);
    if (!t) {
      debugLogger->Debugf("Failed to get TLS configuration: %+v", t.error());
      return Unexpected(t.error());
    }
    tls = *t;
    debugLogger->Debugf("Using TLS-secured LDAPS connection: %s", conf.ServerAddress);
  } else {
    debugLogger->Debugf("Dialing unencrypted LDAP connection: %s", conf.ServerAddress);
  }
  LDAP* raw = nullptr;
  const std::string url = (conf.TLS ? "ldaps://" : "ldap://") + conf.ServerAddress;
  int rc = ::ldap_initialize(&raw, url.c_str());
  if (rc != LDAP_SUCCESS) {
    Error err = NewLDAPError(rc, "cannot use address " + conf.ServerAddress);
    debugLogger->Debugf("Failed to connect to ldap server: %s", err.Message());
    return Unexpected(err);
  }
  // The handle is owned from here, so that every path below closes it.
  auto conn = NewConnection(debugLogger, raw, util::RandomString(7));
  int version = LDAP_VERSION3;
  ::ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
  ::ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval open{kOpenSeconds, 0};
  ::ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &open);
  Status st = tls ? applyTLS(raw, *tls) : Ok();
  if (st) {
    rc = ::ldap_connect(raw);
    if (rc != LDAP_SUCCESS) st = Unexpected(libraryError(raw, rc));
  }
  if (!st) {
    debugLogger->Debugf("Failed to connect to ldap server: %s", st.error().Message());
    return Unexpected(st.error());
  }
  if (conf.ConnectionTimeout.Get().ns > 0) {
    timeval request = toTimeval(conf.ConnectionTimeout.Get());
    ::ldap_set_option(raw, LDAP_OPT_TIMEOUT, &request);
  }
  if (conf.StartTLS) {
    debugLogger->Debugf("Using StartTLS on LDAP connection: %s", conf.ServerAddress);
    Result<TLSConfig> t = getTLSConfig(conf);
    if (!t) {
      debugLogger->Debugf("Failed to get TLS configuration: %+v", t.error());
      return Unexpected(t.error());
    }
    st = applyTLS(raw, *t);
    if (st) st = conn->StartTLS();
    if (!st) {
      debugLogger->Debugf("Failed to connect with StartTLS: %+v", st.error());
      return Unexpected(st.error());
    }
  }
  return conn;
}

Status bindAs(Connection& conn, const std::string& name, const std::string& password) {
  if (name.empty()) {
    conn.Debugf("Binding to ldap connection anonymously");
  } else {
    conn.Debugf("Binding to ldap connection as %s", name);
  }
  if (!password.empty()) {
    conn.Debugf("Binding to ldap connection with authentication");
  } else {
    conn.Debugf("Binding to ldap connection without authentication");
  }
  Status st = conn.SimpleBind(name, password);
  if (!st) conn.Debugf("Failed to bind to ldap server: %s", st.error().Message());
  return st;
}

void closeConnection(Connection& conn) {
  conn.Close();
  conn.Debugf("Closed LDAP connection");
}

Result<std::vector<Entry>> searchLDAP(const zqlog::DebugLogger& debugLogger, ldapSearchConnection& conn,
                                      const std::string& baseDN, const std::string& filter, Duration timeLimit,
                                      const std::vector<std::string>& attributes, int64_t pageSize) {
  conn.Debugf("[SEARCH] BaseDN: %s, Query: %s", baseDN, filter);
  SearchRequest req;
  req.BaseDN = baseDN;
  req.scope = Scope::kWholeSubtree;
  req.TimeLimit = wholeSeconds(timeLimit);
  req.Filter = filter;
  req.Attributes = attributes;
  const auto start = std::chrono::steady_clock::now();
  Result<SearchResult> res =
      pageSize <= 0 ? conn.Search(req) : conn.SearchWithPaging(req, static_cast<uint32_t>(pageSize));
  const Duration took(std::chrono::steady_clock::now() - start);
  if (!res) {
    conn.Debugf("LDAP Search took %v, failed: %s", took, res.error().Message());
    if (IsErrorWithCode(res.error(), {kResultSizeLimitExceeded})) {
      return Unexpected(api::NewApiUserError(kAPIErrorTooManySearchResults));
    }
    return Unexpected(res.error());
  }
  debugLogger.Debugf("LDAP Search took %v, returned %d entries", took, res->Entries.size());
  return std::move(res->Entries);
}

std::vector<std::string> getAttributeValuesCaseInsensitive(const zqlog::DebugLogger& debugLogger, const Entry& entry,
                                                           const std::string& name) {
  if (name.empty()) return {};
  for (const Attribute& a : entry.Attributes) {
    if (!util::EqualFoldASCII(a.Name, name)) continue;
    if (a.Values.empty()) {
      debugLogger.Debugf(
          "LDAP attribute '%s' has no values in '%s'. For an attribute present in your LDAP configuration please "
          "confirm it exists in the LDAP schema.",
          name, entry.DN);
    }
    return a.Values;
  }
  debugLogger.Debugf(
      "LDAP attribute '%s' not found in '%s'. For an attribute present in your LDAP configuration please confirm it "
      "exists in the LDAP schema.",
      name, entry.DN);
  return {};
}

std::string getAttributeValueCaseInsensitive(const zqlog::DebugLogger& debugLogger, const Entry& entry,
                                             const std::string& name) {
  std::vector<std::string> values = getAttributeValuesCaseInsensitive(debugLogger, entry, name);
  if (values.empty()) return "";
  if (values.size() > 1) debugLogger.Debugf("Attribute '%s' found with multiple values, returning the first one.", name);
  return values.front();
}

}  // namespace halyard::auth::providers::ldap
