/*
 * Turns a browser's request into the one a content worker receives. A ContentDirector works on
 * views, set by setTexts either to strings it keeps itself or to text the caller keeps alive.
 * Applying it runs RewriteTarget and then EditHeader, which filters the incoming fields, adds the
 * server's own and sorts them as lines of views; operator() builds the new header from those
 * lines. Small per-thread caches hold base URLs and canonical header names, so that making a
 * director for each request stays cheap.
 */
#include "proxy/director.h"

#include <mutex>
#include <set>

#include <re2/re2.h>

#include "util/recent_keys.h"
#include "util/request_sanitizer.h"
#include "util/text_helpers.h"
#include "util/url_path.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::proxy {

// Written into one string sized once: it runs for every proxied request.
std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  // "/a/" and "/b" would give "/a//b", so one slash goes. With neither present one is added below,
  // even when both sides are empty: the result is then "/".
  if (aslash && bslash) b.remove_prefix(1);
  std::string joined;
  joined.reserve(a.size() + b.size() + 1);
  joined.append(a);
  if (!aslash && !bslash) joined.push_back('/');
  joined.append(b);
  return joined;
}

std::string determineBaseURL(std::string_view serverAddress, std::string_view sourcePrefix) {
  if (serverAddress.empty()) return std::string(sourcePrefix);
  auto u = util::ParseURL(serverAddress);
  if (!u) return std::string(sourcePrefix);
  // A server path "/pre/" and prefix "/content/7/" join to "/pre/content/7/", and the loop below
  // cuts that to "/pre/content/7". The early returns above give the prefix back unchanged, with
  // any trailing slash it has.
  std::string path = singleJoiningSlash(u->Path, sourcePrefix);
  while (!path.empty() && path.back() == '/') path.pop_back();
  u->SetPath(std::move(path));
  return u->String();
}

std::string_view RecentBaseURL(std::string_view serverAddress, std::string_view sourcePrefix) {
  struct Base {
    std::string serverAddress, url;
  };
  thread_local util::RecentKeys<std::string, Base, 4> recent;
  const Base* b = recent.Find(sourcePrefix);
  // The cache is keyed by prefix alone, so a hit counts only if the server address matches too;
  // otherwise the URL is worked out anew.
  if (b == nullptr || b->serverAddress != serverAddress) {
    b = &recent.Put(std::string(sourcePrefix),
                    {std::string(serverAddress), determineBaseURL(serverAddress, sourcePrefix)});
  }
  return b->url;
}

namespace {

// A header name's canonical form, as text that lives as long as the
// program: the names directors are made with are the few content headers,
// whose forms are literals; another name is kept once.
std::string_view canonicalNameOnce(std::string_view name) {
  for (const auto& known : kContentBoundHeaders) {
    if (util::EqualFoldASCII(known.text(), name)) return known.text();
  }
  static std::mutex mu;
  static std::set<std::string, std::less<>> others;
  std::string canonical = util::CanonicalMIMEHeaderKey(name);
  std::lock_guard lock(mu);
  // A set's nodes do not move and nothing is erased here, so the view stays good while other names
  // are added. Inserting a name already there returns the existing one. The lock is needed because
  // threads share the set.
  return *others.insert(std::move(canonical)).first;
}

// ASCII case folding, as header names compare; inline, as it runs for every
// field of every proxied request.
[[gnu::always_inline]] inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Works on unsigned char so that bytes above 127 compare as they are; only A to Z are folded.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool boundName(std::string_view name) {
  for (const auto& n : kContentBoundHeaders) {
    if (sameName(n.text(), name)) return true;
  }
  return false;
}

// canonicalNameOnce, remembered: a director per request then costs no
// copy of its two names.
std::string_view lastingCanonicalName(std::string_view name) {
  // A thread's directors name the same two headers over and over.
  struct seen {
    std::string name;
    std::string_view canonical;
  };
  thread_local std::array<seen, 2> recent;
  thread_local size_t next = 0;
  for (const auto& r : recent) {
    // An unused slot has an empty canonical name and is skipped, or an empty name would match it.
    // The comparison is exact, so another spelling of the same name takes a slot of its own.
    if (!r.canonical.empty() && r.name == name) return r.canonical;
  }
  // Slots are filled in turn. A director asks for at most two names, the secret's and then the
  // credentials', so a repeated pair finds both in place.
  seen& slot = recent[next++ % recent.size()];
  slot.name = name;
  slot.canonical = canonicalNameOnce(name);
  return slot.canonical;
}

}  // namespace

ContentDirector::ContentDirector(std::shared_ptr<zqlog::Logger> logger,
                                 std::shared_ptr<const zqlog::DebugLogger> debugLog, std::string sourcePrefix,
                                 util::URL targetURL, SharedSecretHeader sharedSecretHeader, std::string sharedSecret,
                                 CredentialsHeader serverCredentialsHeader, std::string simpleCreds,
                                 std::string userSessionToken, std::string_view serverAddress, Forwarded forwarded)
    : ContentDirector(std::move(logger), std::move(debugLog), std::move(sourcePrefix),
                      std::make_shared<const util::URL>(std::move(targetURL)), sharedSecretHeader,
                      std::move(sharedSecret), serverCredentialsHeader, std::move(simpleCreds),
                      std::move(userSessionToken), serverAddress, forwarded) {}

ContentDirector::ContentDirector(std::shared_ptr<zqlog::Logger> logger,
                                 std::shared_ptr<const zqlog::DebugLogger> debugLog, std::string sourcePrefix,
                                 std::shared_ptr<const util::URL> targetURL, SharedSecretHeader sharedSecretHeader,
                                 std::string sharedSecret, CredentialsHeader serverCredentialsHeader,
                                 std::string simpleCreds, std::string userSessionToken, std::string_view serverAddress,
                                 Forwarded forwarded)
    : logger_(std::move(logger)), debugLog_(std::move(debugLog)), targetURL_(std::move(targetURL)) {
  // The strings sit on the heap behind a shared_ptr, because the views point into them: as plain
  // members they would move with the director, and short strings would leave the views dangling.
  auto kept = std::make_shared<Kept>();
  // Must come before sourcePrefix is moved from on the next line.
  kept->baseURL = determineBaseURL(serverAddress, sourcePrefix);
  kept->sourcePrefix = std::move(sourcePrefix);
  kept->sharedSecret = std::move(sharedSecret);
  kept->simpleCreds = std::move(simpleCreds);
  kept->userSessionToken = std::move(userSessionToken);
  kept->forwardedHost = forwarded.host;
  kept->forwardedProto = forwarded.scheme;
  // The views are taken from kept, not from the parameters, whose text may end with this call.
  setTexts(sharedSecretHeader, serverCredentialsHeader,
           {kept->sourcePrefix, kept->sharedSecret, kept->simpleCreds, kept->userSessionToken, kept->baseURL,
            kept->forwardedHost, kept->forwardedProto, AllowFields::kAll, forwarded.fromFrontProxy});
  kept_ = std::move(kept);
}

// Leaves kept_ null, as this director owns none of its texts.
ContentDirector::ContentDirector(std::shared_ptr<zqlog::Logger> logger,
                                 std::shared_ptr<const zqlog::DebugLogger> debugLog,
                                 std::shared_ptr<const util::URL> targetURL, util::HeaderName sharedSecretHeader,
                                 util::HeaderName serverCredentialsHeader, const Texts& texts)
    : logger_(std::move(logger)), debugLog_(std::move(debugLog)), targetURL_(std::move(targetURL)) {
  setTexts(sharedSecretHeader, serverCredentialsHeader, texts);
}

void ContentDirector::setTexts(util::HeaderName sharedSecretHeader, util::HeaderName serverCredentialsHeader,
                               const Texts& texts) {
  // The canonical spelling matters later: EditHeader sorts names by their bytes and operator()
  // uses them as keys of the header.
  auto canonical = [](util::HeaderName n) { return n.ownKey() ? n.text() : lastingCanonicalName(n.text()); };
  sourcePrefix_ = texts.sourcePrefix;
  secret_ = {canonical(sharedSecretHeader), texts.sharedSecret};
  credentials_ = {canonical(serverCredentialsHeader), texts.simpleCreds};
  token_ = {"Orvane-Halyard-User-Session-Token", texts.userSessionToken};
  base_ = {"Kelbrook-Halyard-App-Base-Url", texts.baseURL};
  forwardedHost_ = {"X-Forwarded-Host", texts.forwardedHost};
  forwardedProto_ = {"X-Forwarded-Proto", texts.forwardedProto};
  allowFields_ = texts.allowFields;
  fromFrontProxy_ = texts.fromFrontProxy;
}

void ContentDirector::RewriteTarget(OutgoingRequest& req) const { RewriteTarget(req.URL.Path, req); }

void ContentDirector::RewriteTarget(std::string_view incomingPath, OutgoingRequest& req) const {
  // Removes a segment from "/_w_" up to the next slash: "/_w_ab/x" becomes "/x", and "/_w_ab"
  // alone becomes empty, which is why an empty path is turned into "/" below.
  static const re2::RE2 workerRegexp("/_w_[^/]*");
  req.URL.Scheme = targetURL_->Scheme;
  req.URL.Host = targetURL_->Host;
  req.Host.clear();

  // incomingPath may be req.URL.Path itself: it is read before the path is set.
  auto [stripped, matched] = util::StripURLPathPrefixView(incomingPath, sourcePrefix_);
  // A path without the prefix is logged and still sent on, whole.
  if (!matched) {
    logger_->Warnf("Path to be proxied (%s) was missing prefix (%s)", incomingPath, sourcePrefix_);
    stripped = incomingPath;
  }
  std::string path = singleJoiningSlash(targetURL_->Path, stripped);
  // The plain search spares paths without the marker the cost of the regular expression.
  if (path.find("/_w_") != std::string::npos) re2::RE2::GlobalReplace(&path, workerRegexp, "");
  if (path.empty()) path = "/";
  req.URL.SetPath(std::move(path));
}

bool ContentDirector::Debugging() const { return debugLog_ && debugLog_->Enabled(); }

// Uses debugLog_ without a check, so call it only after Debugging() has returned true.
void ContentDirector::LogProxying(const std::string& incoming, const util::URL& outgoing) const {
  debugLog_->Debugf("proxying %s to %s", incoming, outgoing.String());
}

// Makes one pass over the incoming fields to drop, set aside or keep them, then appends the
// server's fields and sorts. scratch must come in empty, since cookies are added to what it holds,
// and must stay unchanged while lines is in use.
void ContentDirector::EditHeader(const util::Header& in, EditScratch& scratch, std::vector<HeaderLine>& lines) const {
  const util::RequestSanitizer& sanitizer = util::DefaultRequestSanitizer();
  const Added* replaced[] = {&secret_, &credentials_, &token_, &forwardedHost_, &forwardedProto_};
  // Lines the caller already had stay where they are: only those from here on are sorted.
  const size_t first = lines.size();
  bool cookie = false;
  bool agent = false;
  // Room for the usual case, not a bound, as a name with several values takes a line for each.
  lines.reserve(first + in.size() + 8);
  for (const auto& [name, values] : in) {
    // Appending after a browser-sent value would let content read the
    // browser's value first, so every incoming one goes.
    if (sanitizer.HasHeader(name) || boundName(name)) continue;
    // Only a front proxy speaks for the visitor's address: a client's own
    // claim would pass for the server's word.
    if (!fromFrontProxy_ && (sameName(name, "X-Hlx-Request") || sameName(name, "Forwarded"))) continue;
    bool own = false;
    // A field with an empty value replaces nothing, so a client's X-Forwarded-Host goes on when
    // the server gives no host. The content-bound names were dropped above, whatever the server's
    // values.
    for (const auto* a : replaced) own = own || (!a->value.empty() && sameName(a->name, name));
    if (own || (!forwardedHost_.value.empty() && sameName(name, "X-Forwarded-Port"))) continue;
    if (sameName(name, "Cookie")) {
      // Cookies are set aside so that the sanitizer sees them together and the edited text has an
      // owner that outlives the lines.
      for (const auto& v : values) scratch.cookies.Add("Cookie", v);
      cookie = true;
      continue;
    }
    agent = agent || sameName(name, "User-Agent");
    for (const auto& v : values) lines.push_back({name, v});
  }
  if (cookie) {
    // Has to run before the views below are taken, as it may change the strings they would point
    // to. If no cookie is left, no Cookie line is written.
    sanitizer.SanitizeRequest(&scratch.cookies);
    for (const auto& v : scratch.cookies.Values("Cookie")) lines.push_back({"Cookie", v});
  }
  for (const auto* a : replaced) {
    if (!a->value.empty()) lines.push_back({a->name, a->value});
  }
  // Outer proxies may set the base URL, so a browser's value stays, first.
  lines.push_back({base_.name, base_.value});
  if (!agent) lines.push_back({"User-Agent", ""});
  // Names in byte order, the values of one name in the order they came. The
  // incoming lines are in order already and the few added ones move back to
  // their places: an insertion sort does little else.
  for (size_t i = first + 1; i < lines.size(); i++) {
    // The strict comparison stops a line behind one of the same name, so an incoming base URL
    // stays ahead of the server's. With A, C, D in place and B added, B swaps past D and C and
    // stops at A.
    for (size_t j = i; j > first && lines[j].name < lines[j - 1].name; j--) std::swap(lines[j], lines[j - 1]);
  }
}

void ContentDirector::operator()(OutgoingRequest& req) const {
  // Read once, so that the text saved here and the log line at the end go together even if the
  // setting changes in between.
  const bool debugging = Debugging();
  // Taken before RewriteTarget overwrites the URL.
  std::string incoming = debugging ? req.URL.String() : std::string();
  RewriteTarget(req);
  EditScratch scratch;
  std::vector<HeaderLine> lines;
  EditHeader(req.Header, scratch, lines);
  // Built apart from req.Header because the lines still point into it; it is replaced only after
  // the values have been copied.
  util::Header edited;
  for (const auto& [name, value] : lines) edited.map()[name].push_back(std::string(value));
  req.Header = std::move(edited);
  if (debugging) LogProxying(incoming, req.URL);
}

Director NewDirector(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLog,
                     std::string sourcePrefix, util::URL targetURL, SharedSecretHeader sharedSecretHeader,
                     std::string sharedSecret, CredentialsHeader serverCredentialsHeader, std::string simpleCreds,
                     std::string userSessionToken, std::string_view serverAddress,
                     Forwarded forwarded) {
  // Copies of the returned function share the kept strings, so a copy works on after the original
  // is gone.
  return ContentDirector(std::move(logger), std::move(debugLog), std::move(sourcePrefix), std::move(targetURL),
                         sharedSecretHeader, std::move(sharedSecret), serverCredentialsHeader, std::move(simpleCreds),
                         std::move(userSessionToken), serverAddress, forwarded);
}

}  // namespace halyard::proxy
