/*
 * Turns a request path into a content record and the prefix that named it, then narrows a worker
 * spec by the segments behind that prefix. defaultMatchPathToApp tries the kinds of path in a
 * fixed order: reserved, content id, share link, vanity. processBundlePath and processSubPaths
 * expect spec.Prefix to be set already; they read what follows it and append the piece they
 * recognise, so a later step starts behind an earlier one. Lookups that would block an I/O thread
 * return ErrWouldBlock, which has to reach the caller unchanged. The worker and configuration
 * matchers at the end work on text alone.
 */
#include "filters/paths.h"

#include <re2/re2.h>

#include <cctype>
#include <charconv>

#include "api/api_error.h"
#include "caches/content.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/guid.h"
#include "store/subscriptions.h"
#include "store/vanities.h"
#include "util/blocking.h"
#include "util/text_helpers.h"

namespace halyard::filters {

const Error errorNonContentPath = errors::New("Not a content path");
const Error errorNonIntegerContentPath = errors::New("Not a content path: id is not an integer");
const Error errorNonVanity = errors::New("Not a vanity URL");
const Error errorNonShare = errors::New("Not a share URL");
// Told apart from the other errors by defaultMatchPathToApp, which stops at it instead of trying a
// vanity path.
const Error errorShareRemoved = errors::New("Share URL has been removed");
const Error errorReservedPath = errors::New("Reserved path");

// Callers that go through this variable follow whatever matcher is assigned to it.
MatchPathToApp matchPathToApp = defaultMatchPathToApp;

namespace {

// The id or GUID right after "/content/", anchored at the start only: what
// follows is not examined. Scanned by hand, as "^/content/([0-9]+)" and
// "^/content/([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-...{12})" would match: every
// content request asks, and an expression match cost more than the rest of
// the lookup.
constexpr std::string_view kContentPath = "/content/";

// The result points into path and lives no longer than it does. "/content/42/x" gives "42"; the
// number of digits is not limited here, so a value too large is caught when parseInt64 reads it.
std::optional<std::string_view> contentId(std::string_view path) {
  if (!path.starts_with(kContentPath)) return std::nullopt;
  std::string_view rest = path.substr(kContentPath.size());
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') n++;
  if (n == 0) return std::nullopt;
  return rest.substr(0, n);
}

// The GUID's text goes to text. Its digits are checked as they are
// decoded, once; the dashes first, so that an id with a long path after it
// is refused without an error of the decoder's.
std::optional<store::GUID> contentGuid(std::string_view path, std::string_view& text) {
  if (!path.starts_with(kContentPath)) return std::nullopt;
  std::string_view rest = path.substr(kContentPath.size());
  constexpr size_t kLength = 36;
  // Has to come before the dash checks, which index up to 23.
  if (rest.size() < kLength) return std::nullopt;
  rest = rest.substr(0, kLength);
  // The groups are 8, 4, 4, 4 and 12 digits long, which puts the dashes at 8, 13, 18 and 23 and
  // makes 36 characters in all.
  if (rest[8] != '-' || rest[13] != '-' || rest[18] != '-' || rest[23] != '-') return std::nullopt;
  auto g = store::GUIDFromString(rest);
  if (!g) return std::nullopt;
  // Set only on success, and in the URL's own spelling, since the prefix built from it must match
  // the path letter for letter.
  text = rest;
  return *g;
}

// Anchored at the start only: what follows is not examined.
const RE2& reShare() {
  // As in the functions below, the expression is compiled once, on first use; initialising a local
  // static is thread-safe.
  static const RE2 re("^/share/([a-zA-Z0-9]+)/?");
  return re;
}
const RE2& reBundle() {
  static const RE2 re("^/_bundle([0-9]+)/?");
  return re;
}
const RE2& reVersion() {
  // Letters are captured although both users want a number: "/_rev12abc" is then taken whole and
  // refused by parseInt64, where a digits-only group would have read it as 12.
  static const RE2 re("^/_rev([a-zA-Z0-9]+)/?");
  return re;
}
const RE2& reVariant() {
  // An ordinary directory can fit too, for example "/videos123/", so a match proves nothing until
  // the key is looked up.
  static const RE2 re("^/v([a-zA-Z0-9]{8})/?");
  return re;
}
const RE2& reConfigAppSpec() {
  static const RE2 re("^/__configure__/([0-9]+)/([^/]+)/?");
  return re;
}
const RE2& reAllWorkerID() {
  // Takes a run of neighbouring worker segments as one group. The closing slash is required: a
  // path that ends in "/_w_b2" does not match.
  static const RE2 re("((?:/_w_[^/]+)+)/");
  return re;
}

std::optional<std::string> capture(const RE2& re, std::string_view text) {
  std::string out;
  if (!RE2::PartialMatch(text, re, &out)) return std::nullopt;
  return out;
}

// The whole text must be a number in range: "12abc" stops early, an empty text has no digits and
// twenty nines overflow, and all three give nullopt.
std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Callers turn this one code into an ordinary "no match" and hand other errors up.
bool notFound(const Error& e) { return api::IsApiErrorCode(e, 4); }

// The lookups below have no cache: on an I/O thread the step has to run
// again on the pool.
Status storeAllowed() {
  if (util::InNonBlockingScope()) return Unexpected(util::ErrWouldBlock);
  return {};
}

// A lookup that has to move off the I/O thread is no answer yet: the next
// kind of path must not be tried in its place.
template <class T>
bool mustRetry(const Result<T>& r) {
  return !r && errors::Is(r.error(), util::ErrWouldBlock);
}

// A path that does not start with prefix comes back whole.
std::string_view stripPrefix(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return path;
}

bool isReport(worker::apptypes::AppMode m) {
  using worker::apptypes::AppMode;
  return m == AppMode::XdmStatic || m == AppMode::JupyterStatic || m == AppMode::ScrivelStatic;
}

struct Found {
  std::optional<store::BundleRecord> bundle;
  // The text to append to the spec's prefix; empty when nothing was found.
  std::string piece;
};

// No marker, no number, no such bundle and a bundle of other content all give an empty Found, not
// an error. The text is parsed before storeAllowed, so a path without a revision never has to
// leave the I/O thread.
Result<Found> discoverContentBundle(store::StatementRunner& db, int64_t contentId, std::string_view partial) {
  auto id = capture(reVersion(), partial);
  if (!id) return Found{};
  auto n = parseInt64(*id);
  if (!n) return Found{};
  HY_TRY(storeAllowed());
  auto bundle = store::GetBundle(db, store::storetypes::BundleId(*n));
  if (!bundle) {
    if (notFound(bundle.error())) return Found{};
    return Unexpected(bundle.error());
  }
  if (bundle->AppId != contentId) return Found{};
  // The piece keeps the spelling of the path: "/_rev007" looks up bundle 7 but adds "/_rev007", so
  // stripping the prefix still works.
  return Found{std::move(*bundle), "/_rev" + *id};
}

struct FoundRendering {
  std::optional<store::Rendering> rendering;
  std::string piece;
  // Filled by discoverContentRendering only; callers of discoverVariantRendering already hold the
  // variant.
  std::optional<store::Variant> variant;
};

// Does not check whose rendering it found. Both callers below do, one against the content and one
// against the variant.
Result<FoundRendering> discoverRenderingFromPath(store::StatementRunner& db, std::string_view partial) {
  auto id = capture(reVersion(), partial);
  if (!id) return FoundRendering{};
  auto n = parseInt64(*id);
  if (!n) return FoundRendering{};
  HY_TRY(storeAllowed());
  auto r = store::GetRendering(db, store::storetypes::RenderingId(*n));
  if (!r) {
    if (notFound(r.error())) return FoundRendering{};
    return Unexpected(r.error());
  }
  return FoundRendering{std::move(*r), "/_rev" + *id, std::nullopt};
}

Result<FoundRendering> discoverContentRendering(store::StatementRunner& db, int64_t contentId, std::string_view partial) {
  HY_TRY_ASSIGN(auto found, discoverRenderingFromPath(db, partial));
  if (!found.rendering || found.rendering->AppId != contentId) return FoundRendering{};
  HY_TRY_ASSIGN(auto variant, store::GetVariant(db, found.rendering->VariantId));
  found.variant = std::move(variant);
  return found;
}

Result<FoundRendering> discoverVariantRendering(store::StatementRunner& db, store::storetypes::VariantId variantId,
                                                std::string_view partial) {
  HY_TRY_ASSIGN(auto found, discoverRenderingFromPath(db, partial));
  if (!found.rendering || found.rendering->VariantId != variantId) return FoundRendering{};
  return found;
}

Result<std::pair<store::Variant, std::string>> discoverContentVariant(store::StatementRunner& db, int64_t contentId,
                                                                     std::string_view partial) {
  // Asked first here, unlike in the lookups above, because even a path without a key needs the
  // store for the default variant.
  HY_TRY(storeAllowed());
  if (auto key = capture(reVariant(), partial)) {
    HY_TRY_ASSIGN(auto v, store::GetAppVariantByKey(db, store::storetypes::VariantKey(*key)));
    // A key that belongs to other content is ignored and the default variant is used, with an
    // empty piece.
    if (v && v->AppId == contentId) return std::pair{std::move(*v), "/v" + *key};
  }
  HY_TRY_ASSIGN(auto v, store::GetAppDefaultVariant(db, contentId));
  return std::pair{std::move(v), std::string()};
}

}  // namespace

bool IsReservedPath(std::string_view path) { return path.size() >= 3 && path.starts_with("/__"); }

Result<PathMatch> defaultMatchPathToApp(std::string_view path, store::StatementRunner& db,
                                        const config::Configuration& cfg) {
  if (IsReservedPath(path)) return Unexpected(errorReservedPath);
  if (auto m = matchPathToAppId(path, db, cfg.Server.AppURIType.String()); m || mustRetry(m)) return m;
  // With the option off, a "/share/" path is treated like any other and may match a vanity path.
  if (cfg.EarlyAccess.ShareLink) {
    auto m = matchPathToShare(path, db);
    if (m) m->share = true;
    // A removed share is reported as such: its link must not fall through
    // to whatever vanity path it might also spell.
    if (m || mustRetry(m) || errors::Is(m.error(), errorShareRemoved)) return m;
  }
  return matchPathToVanity(path, db);
}

// The id type decides which spellings count; one that is none of the three leaves id empty, so no
// path matches.
Result<PathMatch> matchPathToAppId(std::string_view path, store::StatementRunner& db, std::string_view idType) {
  std::optional<std::string_view> id;
  std::optional<store::GUID> guid;
  std::string_view guidText;
  if (idType == "ID_ONLY") {
    id = contentId(path);
  } else if (idType == "GUID_ONLY") {
    guid = contentGuid(path, guidText);
    if (guid) id = guidText;
  } else if (idType == "ID_AND_GUID") {
    guid = contentGuid(path, guidText);
    // The GUID goes first because it may begin with digits: contentId would read one starting
    // "12345678-" as item 12345678.
    id = guid ? std::optional(guidText) : contentId(path);
  }
  if (!id) return Unexpected(errorNonContentPath);
  PathMatch m;
  if (!guid) {
    auto n = parseInt64(*id);
    if (!n) return Unexpected(errorNonIntegerContentPath);
    HY_TRY_ASSIGN(m.app, caches::GetSharedAppRecord(db, *n));
  } else {
    if (guid->IsNil()) return Unexpected(errorNonContentPath);
    HY_TRY_ASSIGN(m.app, caches::GetSharedAppByGuid(db, *guid));
  }
  // Built from the id as the URL spells it, not from the record: "/content/042/x" finds item 42
  // but has the prefix "/content/042", which processSubPaths can strip again.
  m.prefix.reserve(kContentPath.size() + id->size());
  m.prefix.append(kContentPath).append(*id);
  return m;
}

Result<PathMatch> matchPathToShare(std::string_view path, store::StatementRunner& db) {
  auto token = capture(reShare(), path);
  if (!token) return Unexpected(errorNonShare);
  HY_TRY(storeAllowed());
  // Lowered so that the letter case of the link does not matter to the lookup.
  auto share = store::GetShare(db, lower(*token));
  if (!share) {
    // An unknown token is no share at all, which leaves the path free to match a vanity path; a
    // removed share, below, does not.
    if (notFound(share.error())) return Unexpected(errorNonShare);
    return Unexpected(share.error());
  }
  if (share->IsRemoved()) return Unexpected(errorShareRemoved);
  PathMatch m;
  HY_TRY_ASSIGN(m.app, caches::GetSharedAppByGuid(db, share->ContentGuid));
  m.prefix = "/share/" + share->Token;
  return m;
}

Result<PathMatch> matchPathToVanity(std::string_view path, store::StatementRunner& db) {
  if (store::IsVanityValidPath(path)) return Unexpected(errorNonVanity);
  std::string p(path);
  // "/docs" and "/docs/" become the same lookup.
  if (!p.ends_with('/')) p += '/';
  auto found = caches::GetAppRecordByVanityPathPrefix(db, p);
  if (!found) {
    if (notFound(found.error())) return Unexpected(errorNonVanity);
    return Unexpected(found.error());
  }
  PathMatch m;
  m.app = std::make_shared<const store::AppRecord>(std::move(found->App));
  // The slashes at the end go, as in the other prefixes: with "/docs" stripped, the rest still
  // starts with the slash that "^/_rev" and "^/v" need. A vanity path of "/" becomes an empty
  // prefix.
  m.prefix = found->VanityPathPrefix;
  while (m.prefix.ends_with('/')) m.prefix.pop_back();
  return m;
}

// Points the spec at the bundle named by "/_bundle" and its number. If there is none, or it
// belongs to other content, the spec stays as it was and the status is still success.
Status processBundlePath(store::StatementRunner& db, worker::AppSpec& spec, const store::AppRecord& app,
                         std::string_view urlPath) {
  auto id = capture(reBundle(), stripPrefix(urlPath, spec.Prefix));
  if (!id) return {};
  auto n = parseInt64(*id);
  if (!n) return {};
  HY_TRY(storeAllowed());
  auto bundle = store::GetBundle(db, store::storetypes::BundleId(*n));
  if (!bundle) {
    if (notFound(bundle.error())) return {};
    return Unexpected(bundle.error());
  }
  if (bundle->AppId != app.Id) return {};
  std::optional<store::Variant> variant;
  // Reports are served from a rendering, so the bundle's latest one for the default variant is
  // needed as well; if either lookup fails, the error is returned.
  if (isReport(spec.Mode)) {
    HY_TRY_ASSIGN(variant, store::GetAppDefaultVariant(db, app.Id));
    HY_TRY_ASSIGN(auto rendering, store::GetLatestRenderingByBundleAndVariant(db, bundle->Id, variant->Id));
    spec.RenderingId = rendering.Id;
  }
  HY_TRY(spec.SetupTargetBundleAndVariant(*bundle, variant ? &*variant : nullptr));
  spec.Preview = true;
  // Replaces the content's own minimum, which would otherwise carry over to the preview.
  spec.SchedOpts.MinProcesses = 0;
  // Appended last, so a failure above leaves the prefix alone.
  spec.Prefix += "/_bundle" + *id;
  return {};
}

Status processSubPaths(store::StatementRunner& db, worker::AppSpec& spec, std::string_view urlPath) {
  using worker::apptypes::AppMode;
  const std::string_view partial = stripPrefix(urlPath, spec.Prefix);
  // For these modes "/_rev7" means bundle 7; for the reports below the same marker names a
  // rendering.
  if (spec.Mode == AppMode::Static || spec.Mode == AppMode::Proxied) {
    HY_TRY_ASSIGN(auto found, discoverContentBundle(db, spec.Id, partial));
    if (found.bundle) {
      spec.BundleId = found.bundle->Id;
      spec.AppDir = found.bundle->DirPath();
      spec.Prefix += found.piece;
    }
    return {};
  }
  if (!isReport(spec.Mode)) return {};
  // A rendering directly behind the prefix brings its own variant, so it is tried before the
  // variant key.
  HY_TRY_ASSIGN(auto rendering, discoverContentRendering(db, spec.Id, partial));
  if (rendering.rendering) {
    spec.VariantId = rendering.variant->Id;
    spec.VariantKey = rendering.variant->Key;
    spec.RenderingId = rendering.rendering->Id;
    spec.Prefix += rendering.piece;
    return {};
  }
  HY_TRY_ASSIGN(auto variant, discoverContentVariant(db, spec.Id, partial));
  spec.VariantId = variant.first.Id;
  spec.VariantKey = variant.first.Key;
  // Zero when the variant has no active rendering.
  spec.RenderingId = store::storetypes::RenderingId(variant.first.ActiveRenderingId.Valid
                                                        ? variant.first.ActiveRenderingId.Int64
                                                        : 0);
  spec.Prefix += variant.second;
  // Relies on the prefix having just grown. For "/content/42/vabcd1234/_rev9/a.html" it is now
  // "/content/42/vabcd1234", so "/_rev9/a.html" is left and rendering 9 is used if it belongs to
  // that variant.
  HY_TRY_ASSIGN(auto inner, discoverVariantRendering(db, variant.first.Id, stripPrefix(urlPath, spec.Prefix)));
  if (inner.rendering) {
    spec.RenderingId = inner.rendering->Id;
    spec.Prefix += inner.piece;
  }
  return {};
}

std::optional<WorkerSegments> FindWorkerSegments(std::string_view path) {
  // Every request asks; the expression cannot match without its marker.
  if (!path.contains("/_w_")) return std::nullopt;
  re2::StringPiece input(path.data(), path.size());
  re2::StringPiece groups[2];
  if (!reAllWorkerID().Match(input, 0, input.size(), RE2::UNANCHORED, groups, 2)) return std::nullopt;
  WorkerSegments s;
  // The groups point into path itself, not into a copy, which is what makes this subtraction
  // valid.
  const size_t start = groups[0].data() - path.data();
  const size_t end = start + groups[0].size();
  // "/content/42/_w_a1/_w_b2/lib/app.js" splits into "/content/42", "/_w_a1/_w_b2/" and
  // "lib/app.js". The slashes on both sides belong to matched, so joining prefix and suffix needs
  // one put back.
  s.prefix = std::string(path.substr(0, start));
  s.matched = std::string(path.substr(start, end - start));
  s.suffix = std::string(path.substr(end));
  std::string_view run(groups[1].data(), groups[1].size());
  // The last worker named wins, here "b2". The group always begins with the marker, so rfind
  // cannot fail; 4 is the marker's length.
  s.workerId = std::string(run.substr(run.rfind("/_w_") + 4));
  return s;
}

std::optional<ConfigurePath> MatchConfigurePath(std::string_view path) {
  // Every request asks; the expression is anchored on this prefix.
  if (!path.starts_with("/__configure__/")) return std::nullopt;
  std::string variant, instance;
  if (!RE2::PartialMatch(path, reConfigAppSpec(), &variant, &instance)) return std::nullopt;
  // The variant is handed over as text, digits of any length, so the caller has to convert it and
  // deal with overflow.
  return ConfigurePath{variant, instance};
}

}  // namespace halyard::filters
