/*
 * Answers the info request from a text rendered once at construction, and rewrites an evaluate
 * request in place before handing it on. Filter runs the cheap checks first, method and path and
 * then user agent; past the point where it may block come the credentials, the body and the route
 * in its "script" value. matchPathToApp supplies the content prefix that is cut from that value,
 * while the uncut route gives the new URL. URL and headers are changed only after the last
 * refusal.
 */
#include "filters/tableau_integration_filter.h"

#include <algorithm>
#include <cctype>

#include "api/api_error.h"
#include "api/apicontext/binding.h"
#include "auth/authcontext/request.h"
#include "auth/login/login.h"
#include "caches/keys.h"
#include "filters/paths.h"
#include "http/replaced_body.h"
#include "project/project.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/io.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/url_path.h"
#include "zqlog/debug_logger.h"

namespace halyard::filters {
namespace {

// A Sprintf format with one "%s" for the version; a literal percent sign added here would be read
// as a format too. The string is raw, so the doubled backslashes are JSON escapes and reach the
// client as written.
constexpr std::string_view kInfoTemplate = R"({
	"description": "Orvane Halyard",
	"creation_time": "0",
	"state_path": "d:\\path\\to\\folder",
	"server_version": "%s",
	"name": "Orvane Halyard",
	"versions": {
		"v1": {
			"features": {
				"authentication": {
					"required": true,
					"methods": {
						"basic-auth": {}
					}
				}
			}
		}
	}
})";

// With segment set, name must end at a path boundary: "/info" and "/info/x" are reserved,
// "/information" is not. Without it any path starting with name is, including "/information".
bool reserved(std::string_view path, std::string_view name, bool segment) {
  if (!segment) return path.starts_with(name);
  return path == name || (path.starts_with(name) && path.substr(name.size()).starts_with('/'));
}

// The body, at most the API's limit.
Result<std::string> readBody(http::Request& r) {
  // A request without a body gives an empty string, which the caller then refuses as invalid JSON.
  std::string data;
  if (!r.body) return data;
  char buf[64 * 1024];
  while (true) {
    io::IOResult got = r.Body().Read(buf);
    data.append(buf, got.n);
    // Checked after each read, so a body of exactly the limit is accepted and at most one 64 KiB
    // buffer is held beyond it. The declared content length is not consulted.
    if (static_cast<int64_t>(data.size()) > api::apicontext::kMaxJSONBodyBytes) {
      return Unexpected(api::NewApiUserErrorWithCustomMessage(
          121, Sprintf("The request JSON cannot be parsed: the body is larger than %d bytes",
                       api::apicontext::kMaxJSONBodyBytes)));
    }
    // Looked at after the bytes are appended, because a read may deliver its last data together
    // with the end of file.
    if (got.err) {
      if (errors::Is(*got.err, io::ErrEOF)) break;
      return Unexpected(*got.err);
    }
    // An empty read without an error also ends the body; otherwise the loop could spin.
    if (got.n == 0) break;
  }
  return data;
}

// The path must be equal, so "/info/" and "/x/info" are left to the rest of the chain.
bool isInfo(const http::Request& r) { return r.Method == "GET" && r.URL.Path == "/info"; }
bool isEvaluate(const http::Request& r) { return r.Method == "POST" && r.URL.Path == "/evaluate"; }

// One instance serves all requests of a filter. Filter is const and keeps what belongs to a
// request in locals or in the request itself.
class tableauExtension {
 public:
  tableauExtension(std::shared_ptr<zqlog::DebugLogger> debug, std::shared_ptr<store::Store> db,
                   std::shared_ptr<const config::Configuration> cfg, std::string info)
      : debug_(std::move(debug)), db_(std::move(db)), cfg_(std::move(cfg)), info_(std::move(info)) {}

  Status Filter(http::ResponseWriter& w, http::Request& r, services::RequestEnv& env, services::FilterTarget next) const {
    if (!IsAnalyticsExtensionRequest(r, env)) return next(w, r, env);
    const bool info = isInfo(r);
    const std::string agent = r.Header.Get("User-Agent");
    auto log = debug_->WithFields({{"correlation_id", r.Header.Get("X-Correlation-Id")}});
    // Lowered in a copy, so the log lines show the agent as it was sent.
    std::string lowered = agent;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lowered.find("tableau") == std::string::npos) {
      log->Debugf("%s %s request not processed by Tableau filter - request does not originate from Tableau (User "
                  "Agent string = %s)\n",
                  r.Method, r.URL.Path, agent);
      return next(w, r, env);
    }
    log->WithFields({{"User Agent string", agent},
                     {"Request Method", r.Method},
                     {"RequestURI", r.Target},
                     {"Request URL.Path", r.URL.Path}})
        ->Debugf("In TableauIntegrationFilter, processing incoming request");
    // Answered before the blocking point and without credentials. The content type has to be added
    // before the write, which sends the headers.
    if (info) {
      log->Debugf("Processing Tableau-originated /info request\n");
      w.Header().Add("content-type", "application/json");
      if (auto wrote = w.Write(info_); wrote.err) {
        log->Debugf("failed to send response: %s", *wrote.err);
        return Unexpected(*wrote.err);
      }
      log->Debugf("Sending expected /info response");
      return {};
    }
    // The key, the body and the content lookups may block; everything
    // before them is answered from memory on the I/O thread.
    HY_TRY(services::BlockingFromHere());
    log->Debugf("Processing Tableau-originated /evaluate request\n");
    // Returns success, as the refusal is itself the answer; next is not called. The client sees
    // just the status, and the reason goes to the log.
    auto refuse = [&](int code, std::string_view why) -> Status {
      log->Debugf("%s", why);
      w.WriteHeader(code);
      log->Debugf(code == 401 ? "Returning StatusUnauthorized error (401)" : "Returning StatusBadRequest error (400)");
      return {};
    };

    auth::authcontext::Request basic;
    basic.Header.Set("Authorization", r.Header.Get("Authorization"));
    auto attempt = auth::login::BasicAttempt(basic);
    // A header that cannot be read and one that is absent get the same 401.
    if (!attempt || !*attempt) return refuse(401, "request does not contain basic authentication header");
    if ((*attempt)->Username != "kelbrook-halyard") {
      return refuse(401, "basic authentication username != \"kelbrook-halyard\"");
    }
    const std::string key = (*attempt)->Password;
    // Comes before the body is read, so a caller without a valid key cannot make the server take
    // in up to the size limit.
    if (!caches::GetKeyByKey(*db_, key)) return refuse(401, "invalid API key");

    // A read error or an oversized body is returned as an error for the caller to handle, not as a
    // bare refusal.
    HY_TRY_ASSIGN(std::string raw, readBody(r));
    // The last argument turns exceptions off: invalid input yields a discarded value, which must
    // be tested before the body is used.
    nlohmann::json body = nlohmann::json::parse(raw, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return refuse(400, Sprintf("failed to decode request body as JSON: %s",
                                 body.is_discarded() ? "invalid JSON" : "not a JSON object"));
    }
    auto script = body.find("script");
    if (script == body.end()) return refuse(400, "\"script\" key in JSON object body is missing.");
    if (!script->is_string()) return refuse(400, "\"script\" value in JSON object body is not a string.");
    const std::string target = script->get<std::string>();
    log->Debugf("targetRoute from script value = %s", target);
    // Whole segments are compared here, so a vanity path such as "/evaluations" can still be
    // matched below.
    if (reserved(target, "/evaluate", true)) {
      return refuse(400, "\"script\" value invalid - cannot overlap with reserved path of /evaluate.");
    }
    if (reserved(target, "/info", true)) {
      return refuse(400, "\"script\" value invalid - cannot overlap with reserved path of /info.");
    }
    auto match = matchPathToApp(target, *db_, *cfg_);
    if (!match) {
      return refuse(400, Sprintf("target route from script value (%s) does not match any application paths on this "
                                 "server.",
                                 target));
    }
    // The matcher also accepts text directly after an id or GUID, as in "/content/42abc" with the
    // prefix "/content/42". Such a route is refused here, since the rest would not start at a path
    // element.
    auto [adjusted, atBoundary] = util::StripURLPathPrefix(target, match->prefix);
    if (!atBoundary) {
      return refuse(400, Sprintf("target route from script value (%s) does not have prefix representing a set of "
                                 "parent/path elements on this server",
                                 target));
    }
    // Below the content the test is by plain prefix, so "/information" is refused as well as
    // "/info".
    if (reserved(adjusted, "/evaluate", false)) {
      return refuse(400, "\"script\" value invalid - adjusted target path overlaps with reserved path of /evaluate.");
    }
    if (reserved(adjusted, "/info", false)) {
      return refuse(400, "\"script\" value invalid - adjusted target path overlaps with reserved path of /info.");
    }

    (*script) = adjusted;
    // script points into body, so the value to be encoded is already the shortened one. The query
    // is carried over when the route holds exactly one "?"; with none or several, the new URL gets
    // an empty query.
    const size_t q = target.find('?');
    const bool onePair = q != std::string::npos && target.find('?', q + 1) == std::string::npos;
    const std::string query = onePair ? target.substr(q + 1) : "";
    // Without a "?" q is npos, and substr then returns the whole route.
    const std::string targetPath = target.substr(0, q);
    // Taken from the full route, not the adjusted one: "/content/42/a/predict?x=1" gives
    // "/content/42/a", and the request goes to "/content/42/a/evaluate?x=1".
    const std::string contentRoute = util::DirPath(targetPath);
    log->Debugf("Request contentRoute = %s, original targetPath = %s, adjusted targetPath = %s", contentRoute,
                targetPath, adjusted);
    log->Debugf("Script value in body adjusted from %s to %s", target, adjusted);
    const std::string before = r.URL.String();
    r.URL.SetPath(util::JoinPath(contentRoute, "evaluate"));
    r.URL.RawQuery = query;
    // Derived from the URL, so it must follow the changes to both path and query.
    r.Target = r.URL.RequestURI();
    log->Debugf("Rewriting URL from %s to %s", before, r.URL.String());
    // Replaces the basic credentials with the key itself, the form in which the later
    // authentication receives it.
    r.Header.Set("Authorization", "Key " + key);
    r.Header.Set("Content-Type", "application/json");
    r.Header.Set("X-HLX-TABLEAU-EXTENSION", "1");
    std::string encoded = util::MarshalJSON(body);
    // The new text differs in length from the one received. Its size and the copy for the context
    // are taken before the string is moved into the reader below.
    r.ContentLength = static_cast<int64_t>(encoded.size());
    auto replaced = std::make_shared<const std::string>(encoded);
    r.Ctx = WithValue(r.Ctx, http::kReplacedBody, replaced);
    r.body = std::make_shared<io::StringReader>(std::move(encoded));
    log->Debugf("Passing request onward in filter chain for futher processing.");
    return next(w, r, env);
  }

 private:
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<const config::Configuration> cfg_;
  std::string info_;
};

}  // namespace

// Shares its two tests with Filter, so they cannot disagree on method and path. The user agent is
// not considered: it returns true for GET /info from any client, though Filter then passes that
// request on.
bool IsAnalyticsExtensionRequest(const http::Request& r, const services::RequestEnv&) {
  return isInfo(r) || isEvaluate(r);
}

Result<services::Filter> NewTableauIntegrationFilter(std::shared_ptr<zqlog::DebugLogger> debug,
                                                     std::shared_ptr<store::Store> db,
                                                     std::shared_ptr<const config::Configuration> cfg) {
  std::string info = Sprintf(kInfoTemplate, project::Version());
  // The version is inserted without JSON escaping, so a quote in it would break the answer.
  // Checking here makes construction fail instead of sending broken text to clients.
  if (!nlohmann::json::accept(info)) return Unexpected(Errorf("invalid JSON:\n%s", info));
  auto ext = std::make_shared<const tableauExtension>(std::move(debug), std::move(db), std::move(cfg), std::move(info));
  // Capturing the shared pointer keeps the extension alive as long as the filter or a copy of it
  // exists.
  return services::Filter([ext](http::ResponseWriter& w, http::Request& r, services::RequestEnv& env,
                                services::FilterTarget next) { return ext->Filter(w, r, env, next); });
}

}  // namespace halyard::filters
