#include "services/common/file_service.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "branding/branding.h"
#include "config/configuration.h"
#include "config/reload.h"
#include "http/file_server.h"
#include "http/serve_content.h"
#include "http/status.h"
#include "project/template.h"
#include "services/common/authorizers.h"
#include "services/common/compress.h"
#include "services/common/open_files.h"
#include "services/filter.h"
#include "util/file_info.h"
#include "util/response_headers.h"
#include "util/static_fs.h"
#include "zqlog/logger.h"

namespace halyard::services::common {
namespace {

std::chrono::system_clock::time_point lastReload() {
  auto cfg = config::Config();
  return cfg ? cfg->LastReload() : std::chrono::system_clock::time_point{};
}

// Anything but ASCII letters, digits, "_", ".", "-" and "/", or "..": such
// names are never among the installed files, and refusing them keeps
// traversal tricks away from the file system. A name of those characters
// alone passes without the pattern; any other meets it, as it alone says
// how bytes that are not UTF-8 count.
bool suspicious(std::string_view rel) {
  bool plain = rel.find("..") == std::string_view::npos;
  for (size_t i = 0; plain && i < rel.size(); i++) {
    const char c = rel[i];
    plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '/';
  }
  if (plain) return false;
  static const re2::RE2 reSuspicious(R"([^\w.\-_/]|\.\.)");
  return re2::RE2::PartialMatch(re2::StringPiece(rel.data(), rel.size()), reSuspicious);
}

std::string_view unrooted(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

// The open files one file service (or one directory of ServeFile) keeps: a
// handful of installed assets is the usual working set, and the server's
// descriptors must stay free for its connections.
constexpr size_t kKeptFiles = 32;
// The largest kept file compressed on the I/O thread: a bounded piece of
// work. A larger one is read and compressed on the pool.
constexpr int64_t kCompressHere = 128 << 10;

// The file kept for name, or nullptr: then the file server opens it, which
// only the pool may do (util::ErrWouldBlock on an I/O thread), as it may
// compress a large file. The file server redirects an index.html and
// resolves a directory's, so those names always go through it.
Result<std::shared_ptr<KeptFile>> findKept(OpenFiles& files, std::string_view name, bool compressing) {
  std::shared_ptr<KeptFile> kept;
  if (!name.ends_with("/index.html")) kept = files.Find(name);
  if (!kept || (compressing && kept->Info().size > kCompressHere)) HY_TRY(BlockingFromHere());
  return kept;
}

// A kept file's content compressed once, for the answers that send it
// whole; the I/O thread compresses only files of at most kCompressHere.
std::shared_ptr<const std::string> encodedOf(KeptFile& kept, std::string_view encoding, int64_t length) {
  if (kept.Info().size != length) return nullptr;
  auto encode = [encoding](std::string_view content) { return Encode(encoding, content); };
  return OpenFiles::Encoded(kept, encoding, kCompressHere, encode);
}

// Serves r through inner, compressed as the client asks; a kept file's
// whole answer comes from its encoded forms.
void serveCompressed(http::ResponseWriter& w, http::Request& r, FileHandler inner,
                     const std::shared_ptr<KeptFile>& kept) {
  auto encoded = [&kept](std::string_view encoding, int64_t length) { return encodedOf(*kept, encoding, length); };
  ServeCompressed(w, r, inner, kept ? EncodedBody(encoded) : EncodedBody());
}

// A kept file as the file server would send it once opened: it is a
// regular file, so only its content is served.
void serveKept(http::ResponseWriter& w, const http::Request& r, const std::shared_ptr<KeptFile>& kept,
               std::chrono::system_clock::time_point minTime) {
  const util::FileInfo& info = kept->Info();
  http::ServeContent(w, r, info.name, std::max(info.mod_time, minTime), kept);
}

class fileService final : public Service {
 public:
  fileService(std::shared_ptr<const Authorizer> authorizer, std::string directory,
              std::shared_ptr<const PathProcessor> processor, std::shared_ptr<RootTemplateHandler> rootTemplate,
              bool cache, bool iframe)
      : authorizer_(std::move(authorizer)),
        files_(std::make_shared<OpenFiles>(std::move(directory), kKeptFiles)),
        stamped_(util::NewModTimestampedFileSystem(lastReload(), files_)),
        fs_(std::make_shared<util::DirectoryListingDisabledFileSystem>(stamped_)),
        processor_(std::move(processor)),
        rootTemplate_(std::move(rootTemplate)),
        cache_(cache),
        iframe_(iframe) {}

  // A reload moves the minimum modification time, so browsers fetch anew.
  void Touch() { stamped_->Touch(); }

  bool CanHandle(const http::Request& r, const RequestEnv&) override { return processor_->Match(r.URL.Path); }
  Status Authorize(http::Request& r, RequestEnv& env) override { return authorizer_->Authorize(r, env); }

  // On the I/O thread only a kept file is served; anything else (a first
  // request, a changed file, a directory, the root page, a refusal that is
  // logged) moves the request to the pool.
  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv&) override {
    // The request's path is the incoming one until it is set to name.
    const std::string_view incoming = r.URL.Path;
    std::string name = processor_->Strip(incoming);
    if (iframe_) w.Header().Set("X-Frame-Options", "SAMEORIGIN");
    if (cache_) {
      util::CacheConditionally(w.Header());
    } else {
      util::CacheNever(w.Header());
    }
    if (name.empty()) {
      http::Redirect(w, r, std::string(incoming) + "/", 307);
      return {};
    }
    if (name == "/" && rootTemplate_) {
      HY_TRY(BlockingFromHere());
      rootTemplate_->Render(incoming, w, r);
      return {};
    }
    const std::string_view rel = unrooted(name);
    const bool refused = suspicious(rel);
    const bool local = LocalPeer(r.RemoteAddr);
    std::shared_ptr<KeptFile> kept;
    if (refused) {
      HY_TRY(BlockingFromHere());
    } else {
      HY_TRY_ASSIGN(kept, findKept(*files_, name, !local));
    }
    // The file server sees the stripped path; nothing after it reads the
    // request, so it is changed in place rather than copied.
    r.URL.SetPath(name);
    auto serve = [&](http::ResponseWriter& out, const http::Request& req) {
      if (refused) {
        zqlog::Warnf("Suspicious: %s", rel);
        http::ReplyError(out, "404 page not found", 404);
      } else if (kept) {
        serveKept(out, req, kept, stamped_->MinTime());
      } else {
        http::ServeFileSystem(out, req, *fs_, name);
      }
    };
    if (local) {
      serve(w, r);
    } else {
      serveCompressed(w, r, serve, kept);
    }
    return {};
  }

 private:
  std::shared_ptr<const Authorizer> authorizer_;
  std::shared_ptr<OpenFiles> files_;
  std::shared_ptr<util::ModTimestampedFileSystem> stamped_;
  std::shared_ptr<util::FileSystem> fs_;
  std::shared_ptr<const PathProcessor> processor_;
  std::shared_ptr<RootTemplateHandler> rootTemplate_;
  bool cache_;
  bool iframe_;
};

ServiceFactory newFileService(std::string directory, bool cache, bool iframe,
                              std::shared_ptr<const Authorizer> authorizer,
                              std::shared_ptr<RootTemplateHandler> rootTemplate,
                              std::shared_ptr<const PathProcessor> processor) {
  auto svc = std::make_shared<fileService>(std::move(authorizer), std::move(directory), std::move(processor),
                                           std::move(rootTemplate), cache, iframe);
  config::RegisterReloadCallback([weak = std::weak_ptr<fileService>(svc)](auto) {
    if (auto s = weak.lock()) s->Touch();
  });
  return SharedServiceFactory{std::move(svc)};
}

class rootTemplateHandler final : public RootTemplateHandler {
 public:
  rootTemplateHandler(std::shared_ptr<branding::Service> branding, std::string templateIndex)
      : branding_(std::move(branding)), templateIndex_(std::move(templateIndex)) {}

  void Render(std::string_view incomingPath, http::ResponseWriter& w, const http::Request&) override {
    auto tmpl = project::LoadHTMLTemplate(templateIndex_);
    if (!tmpl) {
      if (util::IsNotExist(tmpl.error())) return http::ReplyError(w, "404 page not found", 404);
      zqlog::Errorf("Request to %s for a file-backed resource caused a non-user error: %s", incomingPath, tmpl.error());
      return http::ReplyError(w, http::StatusText(500), 500);
    }
    auto cfg = config::Config();
    ValueMap data{
        {"DashboardPath", cfg ? cfg->Server.DashboardPath : std::string()},
        {"RootRedirect", cfg ? cfg->Server.RootRedirect : std::string()},
        {"SystemDisplayName", branding_ ? branding_->SystemName() : std::string()},
        {"DashboardBundlePath", "out/dashboard/dashboard.bundle.js"},
        {"DashboardCSSPath", "out/dashboard/style.css"},
        {"DashboardTailwindCSSPath", "out/tailwind.css"},
    };
    // The dashboard's script and styles are files of its own: no inline
    // script runs, so markup slipped into a title cannot execute. Content is
    // framed from this server; sign-in challenges arrive as data URLs.
    w.Header().Set("Content-Security-Policy", std::string(kDashboardContentSecurityPolicy));
    w.WriteHeader(200);
    (void)tmpl->RenderToWriter(w, Value(std::move(data)));
  }

 private:
  std::shared_ptr<branding::Service> branding_;
  std::string templateIndex_;
};

// The small services anyone may use, matched by a predicate on the path.
class pathService final : public Service {
 public:
  using Match = std::function<bool(std::string_view)>;
  using Handle = std::function<Status(http::ResponseWriter&, http::Request&)>;
  pathService(Match match, Handle handle) : match_(std::move(match)), handle_(std::move(handle)) {}
  bool CanHandle(const http::Request& r, const RequestEnv&) override { return match_(r.URL.Path); }
  Status Authorize(http::Request&, RequestEnv&) override { return {}; }
  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv&) override { return handle_(w, r); }

 private:
  Match match_;
  Handle handle_;
};

ServiceFactory pathServiceFactory(pathService::Match match, pathService::Handle handle) {
  std::shared_ptr<Service> svc = std::make_shared<pathService>(std::move(match), std::move(handle));
  return SharedServiceFactory{std::move(svc)};
}

// The open files of each directory ServeFile serves from: the branding's
// and robots.txt's, a few at most. Never destroyed, as I/O threads may
// still serve while the process exits.
std::shared_ptr<OpenFiles> filesIn(const std::string& dir) {
  constexpr size_t kDirectories = 16;
  static std::mutex mu;
  static auto* dirs = new std::map<std::string, std::shared_ptr<OpenFiles>, std::less<>>();
  std::lock_guard lock(mu);
  if (auto it = dirs->find(dir); it != dirs->end()) return it->second;
  auto files = std::make_shared<OpenFiles>(dir, kKeptFiles);
  // Past a few directories (a setting that keeps changing) nothing new is
  // kept: each request opens its file again.
  if (dirs->size() < kDirectories) dirs->emplace(dir, files);
  return files;
}

}  // namespace

std::shared_ptr<RootTemplateHandler> NewRootTemplateHandler(std::shared_ptr<branding::Service> branding,
                                                            std::string templateIndex) {
  return std::make_shared<rootTemplateHandler>(std::move(branding), std::move(templateIndex));
}

ServiceFactory NewFileServiceFactory(std::string directory, bool cache, bool iframe,
                                     std::shared_ptr<RootTemplateHandler> rootTemplate,
                                     std::shared_ptr<const PathProcessor> processor) {
  return newFileService(std::move(directory), cache, iframe, std::make_shared<UnrestrictedAuthorizer>(),
                        std::move(rootTemplate), std::move(processor));
}

ServiceFactory NewAuthenticatedFileServiceFactory(std::string directory, bool cache, bool iframe,
                                                  std::shared_ptr<RootTemplateHandler> rootTemplate,
                                                  std::shared_ptr<const PathProcessor> processor) {
  return newFileService(std::move(directory), cache, iframe, std::make_shared<UserAuthorizer>(),
                        std::move(rootTemplate), std::move(processor));
}

Status ServeFile(http::ResponseWriter& w, http::Request& r, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
  std::shared_ptr<OpenFiles> files = filesIn(dir);
  HY_TRY_ASSIGN(std::shared_ptr<KeptFile> kept, findKept(*files, name, true));
  const auto minTime = lastReload();
  util::CacheConditionally(w.Header());
  r.URL.SetPath(name);
  auto serve = [&](http::ResponseWriter& out, const http::Request& req) {
    if (kept) return serveKept(out, req, kept, minTime);
    util::ModTimestampedFileSystem fs(minTime, files);
    http::ServeFileSystem(out, req, fs, name);
  };
  serveCompressed(w, r, serve, kept);
  return {};
}

ServiceFactory NewFaviconServiceFactory(std::shared_ptr<branding::Service> branding) {
  return pathServiceFactory(
      [](std::string_view p) { return p == "/favicon.ico" || p.ends_with("/__favicon__"); },
      [branding](http::ResponseWriter& w, http::Request& r) { return ServeFile(w, r, branding->Favicon()); });
}

ServiceFactory NewLogoServiceFactory(std::shared_ptr<branding::Service> branding) {
  return pathServiceFactory([](std::string_view p) { return p.ends_with("/__logo__"); },
                            [branding](http::ResponseWriter& w, http::Request& r) {
                              return ServeFile(w, r, branding->Logo());
                            });
}

ServiceFactory NewRobotsServiceFactory() {
  return pathServiceFactory([](std::string_view p) { return p == "/robots.txt"; },
                            [](http::ResponseWriter& w, http::Request& r) {
                              auto cfg = config::Config();
                              return ServeFile(w, r, cfg ? cfg->Server.Robots : std::string());
                            });
}

ServiceFactory NewRedirectServiceFactory(std::shared_ptr<const Matcher> from, std::string to) {
  return pathServiceFactory([from](std::string_view p) { return from->Match(p); },
                            [to](http::ResponseWriter& w, const http::Request& r) -> Status {
                              http::Redirect(w, r, to, 307);
                              return {};
                            });
}

}  // namespace halyard::services::common
