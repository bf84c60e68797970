#include "services/common/file_service.h"

#include <re2/re2.h>

#include <chrono>

#include "branding/branding.h"
#include "config/configuration.h"
#include "config/reload.h"
#include "http/file_server.h"
#include "http/status.h"
#include "project/template.h"
#include "services/common/authorizers.h"
#include "services/common/compress.h"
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
// traversal tricks away from the file system.
void serveUnsuspicious(http::ResponseWriter& w, const http::Request& r, util::FileSystem& fs,
                       std::string_view name) {
  static const re2::RE2 reSuspicious(R"([^\w.\-_/]|\.\.)");
  std::string_view rel = name;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  if (re2::RE2::PartialMatch(re2::StringPiece(rel.data(), rel.size()), reSuspicious)) {
    zqlog::Warnf("Suspicious: %s", rel);
    http::ReplyError(w, "404 page not found", 404);
    return;
  }
  http::ServeFileSystem(w, r, fs, name);
}

class fileService final : public Service {
 public:
  fileService(std::shared_ptr<const Authorizer> authorizer, std::shared_ptr<util::FileSystem> fs,
              std::shared_ptr<const PathProcessor> processor, std::shared_ptr<RootTemplateHandler> rootTemplate,
              bool cache, bool iframe)
      : authorizer_(std::move(authorizer)),
        fs_(std::move(fs)),
        processor_(std::move(processor)),
        rootTemplate_(std::move(rootTemplate)),
        cache_(cache),
        iframe_(iframe) {}

  bool CanHandle(const http::Request& r, const RequestEnv&) override { return processor_->Match(r.URL.Path); }
  Status Authorize(http::Request& r, RequestEnv& env) override { return authorizer_->Authorize(r, env); }

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv&) override {
    const std::string incoming = r.URL.Path;
    const std::string name = processor_->Strip(incoming);
    if (iframe_) w.Header().Set("X-Frame-Options", "SAMEORIGIN");
    if (cache_) {
      util::CacheConditionally(w.Header());
    } else {
      util::CacheNever(w.Header());
    }
    if (name.empty()) {
      http::Redirect(w, r, incoming + "/", 307);
      return {};
    }
    if (name == "/" && rootTemplate_) {
      rootTemplate_->Render(incoming, w, r);
      return {};
    }
    // The file server sees the stripped path; nothing after it reads the
    // request, so it is changed in place rather than copied.
    r.URL.SetPath(name);
    auto serve = [this, &name](http::ResponseWriter& out, const http::Request& req) {
      serveUnsuspicious(out, req, *fs_, name);
    };
    if (LocalPeer(r.RemoteAddr)) {
      serve(w, r);
    } else {
      ServeCompressed(w, r, serve);
    }
    return {};
  }

 private:
  std::shared_ptr<const Authorizer> authorizer_;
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
  auto stamped = util::NewModTimestampedFileSystem(lastReload(), util::NewDirFileSystem(std::move(directory)));
  config::RegisterReloadCallback([weak = std::weak_ptr<util::ModTimestampedFileSystem>(stamped)](auto) {
    if (auto fs = weak.lock()) fs->Touch();
  });
  auto fs = std::make_shared<util::DirectoryListingDisabledFileSystem>(stamped);
  std::shared_ptr<Service> svc = std::make_shared<fileService>(std::move(authorizer), std::move(fs),
                                                               std::move(processor), std::move(rootTemplate), cache,
                                                               iframe);
  return [svc] { return svc; };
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
  using Handle = std::function<void(http::ResponseWriter&, http::Request&)>;
  pathService(Match match, Handle handle) : match_(std::move(match)), handle_(std::move(handle)) {}
  bool CanHandle(const http::Request& r, const RequestEnv&) override { return match_(r.URL.Path); }
  Status Authorize(http::Request&, RequestEnv&) override { return {}; }
  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv&) override {
    handle_(w, r);
    return {};
  }

 private:
  Match match_;
  Handle handle_;
};

ServiceFactory pathServiceFactory(pathService::Match match, pathService::Handle handle) {
  std::shared_ptr<Service> svc = std::make_shared<pathService>(std::move(match), std::move(handle));
  return [svc] { return svc; };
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

void ServeFile(http::ResponseWriter& w, http::Request& r, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
  util::ModTimestampedFileSystem fs(lastReload(), util::NewDirFileSystem(dir));
  util::CacheConditionally(w.Header());
  r.URL.SetPath(name);
  ServeCompressed(w, r, [&fs, &name](http::ResponseWriter& out, const http::Request& req) {
    http::ServeFileSystem(out, req, fs, name);
  });
}

ServiceFactory NewFaviconServiceFactory(std::shared_ptr<branding::Service> branding) {
  return pathServiceFactory(
      [](std::string_view p) { return p == "/favicon.ico" || p.ends_with("/__favicon__"); },
      [branding](http::ResponseWriter& w, http::Request& r) { ServeFile(w, r, branding->Favicon()); });
}

ServiceFactory NewLogoServiceFactory(std::shared_ptr<branding::Service> branding) {
  return pathServiceFactory([](std::string_view p) { return p.ends_with("/__logo__"); },
                            [branding](http::ResponseWriter& w, http::Request& r) {
                              ServeFile(w, r, branding->Logo());
                            });
}

ServiceFactory NewRobotsServiceFactory() {
  return pathServiceFactory([](std::string_view p) { return p == "/robots.txt"; },
                            [](http::ResponseWriter& w, http::Request& r) {
                              auto cfg = config::Config();
                              ServeFile(w, r, cfg ? cfg->Server.Robots : std::string());
                            });
}

ServiceFactory NewRedirectServiceFactory(std::shared_ptr<const Matcher> from, std::string to) {
  return pathServiceFactory([from](std::string_view p) { return from->Match(p); },
                            [to](http::ResponseWriter& w, const http::Request& r) { http::Redirect(w, r, to, 307); });
}

}  // namespace halyard::services::common
