#include "filters/content_filters.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "apps/runas/run_as_fn.h"
#include "caches/content.h"
#include "cerrors/cerrors.h"
#include "config/accessors.h"
#include "config/configuration.h"
#include "config/scheduler.h"
#include "filters/paths.h"
#include "http/serve_content.h"
#include "http/status.h"
#include "services/filters/client_guid.h"
#include "services/filters/path_filters.h"
#include "services/filters/thumbnail.h"
#include "store/apps.h"
#include "store/db.h"
#include "store/generations.h"
#include "store/guid.h"
#include "store/users.h"
#include "store/variants.h"
#include "util/blocking.h"
#include "util/file_info.h"
#include "util/static_fs.h"
#include "util/blocking.h"
#include "util/text_helpers.h"
#include "util/url.h"

namespace halyard::filters {

using services::FilterTarget;
using services::RequestEnv;
using worker::apptypes::AppMode;

namespace {

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Wraps the spec the factory made so the filters can adjust it before it
// is shared with the services.
worker::AppSpecPtr share(worker::AppSpec spec) { return std::make_shared<const worker::AppSpec>(std::move(spec)); }

// Every request asks, and few carry the cookie: a plain search first. It
// keys on the name's first byte that is no letter or digit: a cookie line
// is mostly encoded values, where a search by the name's first letter
// stops at every other cookie.
bool mentions(std::string_view cookieLine, std::string_view name) {
  auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  size_t pivot = 0;
  while (pivot < name.size() && plain(name[pivot])) pivot++;
  if (pivot == name.size()) return cookieLine.contains(name);
  const char key = name[pivot];
  for (size_t at = pivot; at < cookieLine.size();) {
    const auto* hit = static_cast<const char*>(std::memchr(cookieLine.data() + at, key, cookieLine.size() - at));
    if (hit == nullptr) return false;
    const size_t start = static_cast<size_t>(hit - cookieLine.data()) - pivot;
    if (cookieLine.substr(start, name.size()) == name) return true;
    at = start + pivot + 1;
  }
  return false;
}

std::optional<std::string> cookieValue(const http::Request& r, std::string_view name) {
  for (const std::string& line : r.Header.Values("Cookie")) {
    if (!mentions(line, name)) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = util::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

bool MayNameWorker(const http::Request& r, const services::RequestEnv&) {
  if (r.URL.Path.contains("/_w_") || !r.URL.RawQuery.empty()) return true;
  for (const std::string& line : r.Header.Values("Cookie")) {
    if (mentions(line, kWorkerIdCookie)) return true;
  }
  return false;
}

services::Filter NewWorkerIdFilter(bool staleWorkerRedirects, bool isolation) {
  return [=](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) -> Status {
    if (auto seg = FindWorkerSegments(r.URL.Path)) {
      std::optional<std::string> target;
      const bool loading = seg->suffix.find('/') == std::string::npos &&
                           (seg->suffix.empty() || lowerText(seg->suffix).ends_with(".xdm"));
      if (staleWorkerRedirects && loading) {
        if (isolation) {
          target = seg->prefix + "/" + seg->suffix;
        } else if (seg->matched != "/_w_" + seg->workerId + "/") {
          target = seg->prefix + "/_w_" + seg->workerId + "/" + seg->suffix;
        }
      }
      if (target) {
        if (!r.URL.RawQuery.empty()) *target += "?" + r.URL.RawQuery;
        http::Redirect(w, r, *target, 307);
        return {};
      }
      r.URL.Path = seg->prefix + "/" + seg->suffix;
      r.URL.RawPath.clear();
      env.WorkerId = seg->workerId;
    } else {
      env.WorkerId.clear();
      if (auto q = util::ParseQuery(r.URL.RawQuery); q) {
        if (auto it = q->find("w"); it != q->end() && !it->second.empty()) env.WorkerId = it->second.front();
      }
    }
    if (auto cookie = cookieValue(r, kWorkerIdCookie)) env.WorkerId = *cookie;
    return next(w, r, env);
  };
}

namespace {

// The specs the AppSpec filter built, by content, path prefix and visitor,
// each used while no write to the apps table has committed since the
// record it came from was read (the record cache's own rule), under the
// same global configuration. Only specs that depend on nothing else are
// kept: no visitor account read from the store, no bundle or variant found
// below the prefix. Building one was most of the filter's cost.
class specCache {
 public:
  struct Key {
    int64_t app = 0;
    std::string prefix;
    bool share = false;
    int64_t user = 0;
    bool operator==(const Key&) const = default;
  };
  // A key as a lookup names it, without a copy of the prefix.
  struct KeyView {
    int64_t app = 0;
    std::string_view prefix;
    bool share = false;
    int64_t user = 0;
  };

  explicit specCache(store::TableGenerations::Stamp stamp) : stamp_(stamp) {}

  // The generation to read the record at into at; false while other
  // processes' writes may go unseen, when nothing is kept or used.
  bool Begin(uint64_t& at) const {
    if (!stamp_.Live()) return false;
    at = stamp_.Now();
    return true;
  }

  worker::AppSpecPtr Find(const KeyView& key, uint64_t at, const std::shared_ptr<const config::Configuration>& global) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.at != at || it->second.global != global) return nullptr;
    return it->second.spec;
  }

  void Keep(Key key, uint64_t at, std::shared_ptr<const config::Configuration> global, worker::AppSpecPtr spec) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kCapacity && !entries_.contains(key)) entries_.clear();
    entries_.insert_or_assign(std::move(key), entry{at, std::move(global), std::move(spec)});
  }

 private:
  static constexpr size_t kCapacity = 4096;
  static KeyView view(const Key& k) { return {k.app, k.prefix, k.share, k.user}; }
  static KeyView view(const KeyView& k) { return k; }
  struct KeyHash {
    using is_transparent = void;
    // The prefix is left to the comparison: a content's few prefixes
    // share a bucket, and hashing the text cost more than the rest.
    template <class K>
    size_t operator()(const K& key) const {
      const KeyView k = view(key);
      return (std::hash<int64_t>()(k.app) * 31) ^ (std::hash<int64_t>()(k.user) * 17) ^ (k.share ? 1 : 0);
    }
  };
  struct KeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const KeyView x = view(a);
      const KeyView y = view(b);
      return x.app == y.app && x.prefix == y.prefix && x.share == y.share && x.user == y.user;
    }
  };
  struct entry {
    uint64_t at;
    std::shared_ptr<const config::Configuration> global;
    worker::AppSpecPtr spec;
  };
  const store::TableGenerations::Stamp stamp_;
  std::mutex mu_;
  std::unordered_map<Key, entry, KeyHash, KeyEqual> entries_;
};

// Whether the spec of this match is a function of the record, the prefix,
// the visitor's id and the configuration alone. A static site's is, but for
// a bundle named right below the prefix; a rendered document's names the
// variant and rendering in force, which the store holds.
bool keepable(const config::Configuration& cfg, const PathMatch& match, int64_t userId, std::string_view path) {
  const AppMode mode = match.app->AppMode;
  const std::string_view below = path.substr(std::min(path.size(), match.prefix.size()));
  const bool site = mode == AppMode::Static && !below.starts_with("/_rev");
  if ((!mode.IsWorkerApp() && !site) || mode == AppMode::Proxied) return false;
  if (userId != 0 && apps::runas::AllowsRunAsCurrentUser(*match.app)) return false;
  // A bundle named below the prefix makes a preview spec.
  return !cfg.EarlyAccess.ContentPreview || !path.contains("/_bundle");
}

}  // namespace

bool MayNameContent(const http::Request& r, const services::RequestEnv&) { return !IsReservedPath(r.URL.Path); }

services::Filter NewAppSpecFilter(std::shared_ptr<store::Store> db, std::shared_ptr<const config::Configuration> cfg,
                                  std::shared_ptr<worker::appspec::Factory> factory) {
  std::shared_ptr<specCache> specs;
  if (auto handle = db->SqlDB()) specs = std::make_shared<specCache>(handle->Generations()->Watch({"apps"}));
  return [=](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) -> Status {
    // Not asked of the matcher: its refusal would be a copy of a sentinel
    // error, whose count the requests of every thread share.
    if (!MayNameContent(r, env)) return next(w, r, env);
    uint64_t at = 0;
    const bool cached = specs && specs->Begin(at);
    auto match = matchPathToApp(r.URL.Path, *db, *cfg);
    if (!match && errors::Is(match.error(), util::ErrWouldBlock)) return Unexpected(match.error());
    // A removed share link says so rather than being an unknown page.
    if (!match && errors::Is(match.error(), errorShareRemoved)) {
      http::ReplyError(w, errorShareRemoved.Message(), 404);
      return Ok();
    }
    if (!match) return next(w, r, env);
    const int64_t userId = env.AuthenticatedUserId();
    std::optional<specCache::Key> key;
    std::shared_ptr<const config::Configuration> global;
    if (cached && keepable(*cfg, *match, userId, r.URL.Path)) {
      global = config::Config();
      if (auto kept = specs->Find({match->app->Id, match->prefix, match->share, userId}, at, global)) {
        env.AppSpec = std::move(kept);
        return next(w, r, env);
      }
      key = specCache::Key{match->app->Id, match->prefix, match->share, userId};
    }
    const auto defaults = config::GetSchedulerDefaults(*cfg, match->app->AppMode);
    HY_TRY_ASSIGN(auto spec, factory->NewAppSpecForUser(*match->app, userId, defaults));
    spec.Prefix = std::move(match->prefix);
    spec.SkipAuth = match->share;
    if (cfg->EarlyAccess.ContentPreview) HY_TRY(processBundlePath(*db, spec, *match->app, r.URL.Path));
    if (spec.BundleId.Underlying() == 0) return next(w, r, env);
    if (!spec.Preview) HY_TRY(processSubPaths(*db, spec, r.URL.Path));
    env.AppSpec = share(std::move(spec));
    if (key) specs->Keep(std::move(*key), at, std::move(global), env.AppSpec);
    return next(w, r, env);
  };
}

services::Filter NewInjectAppSpecFilter(worker::AppSpecPtr spec) {
  return [spec](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) -> Status {
    env.AppSpec = spec;
    return next(w, r, env);
  };
}

services::Filter NewConfigureAppSpecFilter(std::shared_ptr<store::Store> db,
                                           std::shared_ptr<const config::Configuration> cfg,
                                           std::shared_ptr<worker::appspec::Factory> factory) {
  return [=](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) -> Status {
    auto path = MatchConfigurePath(r.URL.Path);
    if (!path) return next(w, r, env);
    int64_t variantId = 0;
    try {
      size_t used = 0;
      variantId = std::stoll(path->variantId, &used, 10);
      if (used != path->variantId.size()) return next(w, r, env);
    } catch (const std::exception&) {
      return next(w, r, env);
    }
    HY_TRY(services::BlockingFromHere());
    auto variant = store::GetVariant(*db, store::storetypes::VariantId(variantId));
    if (!variant) return next(w, r, env);
    auto app = store::GetAppRecord(*db, variant->AppId);
    if (!app || !app->HasParameters) return next(w, r, env);
    const auto defaults = config::GetSchedulerDefaults(*cfg, app->AppMode);
    HY_TRY_ASSIGN(auto spec, factory->NewAppSpecForUser(*app, env.AuthenticatedUserId(), defaults));
    // Configuring ACL-only content stays limited to its list; public
    // content is opened to signed-in users only.
    if (spec.AccessType == "all") spec.AccessType = "logged_in";
    spec.AuthRole = cfg->Applications.ViewerCustomizedReports ? auth::authroles::AppRole::Viewer
                                                              : auth::authroles::AppRole::Editor;
    spec.Prefix = "/__configure__/" + std::to_string(variantId) + "/" + path->instance;
    spec.VariantId = variant->Id;
    spec.VariantKey = variant->Key;
    spec.ConfigureParameters = true;
    spec.UniqueAppInstanceID = path->instance;
    spec.AppGUID = app->Guid.String();
    spec.SchedOpts = worker::appspec::NewSchedOpts(defaults, *app);
    constexpr Duration kFloor = Duration(std::chrono::hours(8));
    for (auto* timeout : {&spec.SchedOpts.ConnectionTimeout, &spec.SchedOpts.ReadTimeout}) {
      const Duration d = timeout->Get();
      if (d.ns > 0 && d < kFloor) *timeout = config::Duration(kFloor);
    }
    env.AppSpec = share(std::move(spec));
    return next(w, r, env);
  };
}

services::Filter NewGUIDFilter(std::shared_ptr<const auth::session::CookieStore> cookies) {
  return [cookies](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) -> Status {
    const auto cfg = config::Config();
    const bool canDefer = cfg && cfg->Applications.DeferSessionCreation;
    if (!services::filters::guidNeeded(env, canDefer)) return next(w, r, env);
    auth::session::Session session = cookies->Get(r.Header, services::filters::kClientGUIDCookie);
    session.Options.HttpOnly = true;
    auto [guid, changed] = services::filters::sessionToGUID(session);
    if (changed) {
      HY_TRY_ASSIGN(auto setCookie, cookies->Save(session));
      w.Header().Add("Set-Cookie", setCookie);
    }
    env.ClientGUID = guid;
    return next(w, r, env);
  };
}

Status Rebuild(zqlog::Logger& logger, store::StatementRunner& db, RebuildBackoff& backoff, const StartRebuild& start,
               const store::AppRecord& app) {
  auto log = logger.WithFields(zqlog::Fields{{"content_id", app.Id},
                                             {"content_guid", app.Guid.String()},
                                             {"app_mode", worker::apptypes::AppModeToString(app.AppMode)},
                                             {"bundle_id", app.BundleId.Valid ? app.BundleId.Int64 : int64_t{0}}});
  const store::NullString dir = app.AppDir();
  if (!dir.Valid) {
    log->Infof("App is not ready to build (no AppDir)");
    return {};
  }
  if (!app.AppMode.IsWorkerApp()) {
    log->Infof("App is not interactive; no asynchronous rebuilding");
    return {};
  }
  if (app.Locked) {
    log->Infof("App is locked; skipping rebuild");
    return {};
  }
  if (app.BuildStatus != store::BuildStatus::BuildStatusEmpty) return Unexpected(cerrors::NewRebuildError());
  // A failed automatic rebuild leaves the status at 0: show its page for a
  // while instead of starting the same build on every request.
  if (!backoff.TryStart(app.Id)) return Unexpected(cerrors::NewRebuildError());
  auto m = manifest::ReadManifest(dir.String + "/manifest.json");
  if (!m) {
    log->Errorf("Can't read manifest for application: %s", m.error());
    return {};
  }
  HY_TRY_ASSIGN(auto owner, store::GetUserRecordByPrincipalId(db, app.PrincipalId));
  HY_TRY(start(RebuildRequest{app, std::move(*m), std::move(owner)}));
  return Unexpected(cerrors::NewRebuildError());
}

services::Filter NewRebuildFilter(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<store::Store> db,
                                  std::shared_ptr<services::common::AppSpecAuthorizer> authorizer,
                                  std::shared_ptr<RebuildBackoff> backoff, StartRebuild start) {
  return [=](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) -> Status {
    const worker::AppSpec* spec = env.AppSpec.get();
    if (spec == nullptr || !env.WorkerId.empty() || spec->Preview ||
        spec->BuildStatus == store::BuildStatus::BuildStatusComplete) {
      return next(w, r, env);
    }
    // Only viewers the content service would let in may cause a build.
    HY_TRY(services::BlockingFromHere());
    if (Status allowed = authorizer->Authorize(env.User(), *spec, true); !allowed) {
      if (errors::Is(allowed.error(), util::ErrWouldBlock)) return allowed;
      return next(w, r, env);
    }
    HY_TRY_ASSIGN(auto app, caches::GetAppByGuid(*db, store::GUIDFromStringOrNil(spec->AppGUID)));
    HY_TRY(Rebuild(*logger, *db, *backoff, start, app));
    return next(w, r, env);
  };
}

services::Filter NewThumbnailFilter(std::shared_ptr<services::common::AppSpecAuthorizer> authorizer,
                                    std::shared_ptr<const zqlog::DebugLogger> debug,
                                    std::shared_ptr<zqlog::Logger> logger,
                                    std::function<Result<bool>(std::string_view)> isSVG) {
  services::filters::ContentAuthorize authorize = [authorizer](const store::UserRecord* user,
                                                               const worker::AppSpec& spec, bool enforce) {
    return authorizer->Authorize(user, spec, enforce);
  };
  return [=](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) -> Status {
    if (!services::filters::canHandle(r, env)) return next(w, r, env);
    HY_TRY(services::BlockingFromHere());
    if (Status s = services::filters::authorize(authorize, r, env); !s) {
      debug->Debugf("filter authorization erred for %v: %v", r.URL.String(), s.error());
      return s;
    }
    const worker::AppSpec& spec = *env.AppSpec;
    const auto cfg = config::Config();
    const std::string path = config::ImagesDir(cfg->Applications) + "/" + std::to_string(spec.Id) + "/default";
    auto fields = worker::appspec::LogFields(spec);
    fields["correlation_id"] = r.Header.Get("X-Correlation-Id");
    auto log = logger->WithFields(fields);
    auto svg = isSVG(path);
    if (!svg) {
      if (util::IsNotExist(svg.error())) {
        w.WriteHeader(204);
        return {};
      }
      log->Errorf("could not determine thumbnail content-type for content: %s", svg.error());
      services::filters::httpError(w, 500);
      return {};
    }
    auto file = util::NewDirFileSystem("/")->Open(path);
    if (!file) {
      log->Errorf("could not open thumbnail for content: %s", file.error());
      services::filters::httpError(w, 500);
      return {};
    }
    std::shared_ptr<util::File> f = std::move(*file);
    auto info = f->Stat();
    if (!info) {
      log->Errorf("could not inspect thumbnail for content: %s", info.error());
      services::filters::httpError(w, 500);
      return {};
    }
    if (*svg) w.Header().Set("Content-Type", "image/svg+xml");
    http::ServeContent(w, r, "thumbnail-" + spec.AppGUID, info->mod_time, std::move(f));
    return {};
  };
}

}  // namespace halyard::filters
