#include "services/content/ondisk/handler.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "config/configuration.h"
#include "http/file_server.h"
#include "http/serve_content.h"
#include "http/status.h"
#include "project/template.h"
#include "util/response_headers.h"
#include "util/static_fs.h"
#include "util/value.h"

namespace halyard::services::content::ondisk {
namespace {

constexpr std::array<std::string_view, 21> kCountedSuffixes = {
    "/",     ".html", ".odt", ".rtf",  ".pdf", ".tex", ".md",  ".markdown", ".doc", ".docx", ".xls",
    ".xlsx", ".ppt",  ".pptx", ".csv", ".tsv", ".json", ".xml", ".rds",     ".rda", ".robj"};

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// From the last "." after the last "/", dot included; "" without one.
std::string_view extension(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) return {};
  return name.substr(dot);
}

class unsupportedContentHandler final : public UnsupportedContentHandler {
 public:
  unsupportedContentHandler(project::Template tmpl, std::vector<std::string> prefixes)
      : template_(std::move(tmpl)), prefixes_(std::move(prefixes)) {}

  bool IsBrowserSupported(std::string_view filename) const override {
    const std::string type = http::TypeByExtension(extension(filename));
    if (type.empty()) return false;
    return std::ranges::any_of(prefixes_, [&](const std::string& p) { return type.starts_with(p); });
  }

  void Render(http::ResponseWriter& w, std::string_view filename) const override {
    const std::string_view ext = extension(filename);
    template_.Render(w, 200,
                     ValueMap{{"DocumentType", DocumentType(lower(ext))},
                                    {"MimeType", http::TypeByExtension(ext)},
                                    {"URL", std::string(filename)}});
  }

 private:
  project::Template template_;
  std::vector<std::string> prefixes_;
};

// Remembers the status the file server wrote.
class writeInterceptor final : public http::ResponseWriter {
 public:
  explicit writeInterceptor(http::ResponseWriter& w) : w_(w) {}
  util::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (statusCode == 0) statusCode = code;
    w_.WriteHeader(code);
  }
  io::IOResult Write(std::string_view p) override {
    if (statusCode == 0) statusCode = 200;
    return w_.Write(p);
  }
  void Flush() override { w_.Flush(); }
  void HoldUntil(std::chrono::steady_clock::time_point when) override { w_.HoldUntil(when); }
  Wake Requeue() override { return w_.Requeue(); }
  void TakeOver(http::TakeOverHandler handler) override { w_.TakeOver(std::move(handler)); }
  void SendFile(std::shared_ptr<void> keep, int fd, std::vector<http::FilePart> parts) override {
    if (statusCode == 0) statusCode = 200;
    w_.SendFile(std::move(keep), fd, std::move(parts));
  }
  void SendReader(std::shared_ptr<io::Reader> reader, int64_t length) override {
    if (statusCode == 0) statusCode = 200;
    w_.SendReader(std::move(reader), length);
  }

  int statusCode = 0;

 private:
  http::ResponseWriter& w_;
};

class handler final : public RequestHandler {
 public:
  handler(std::shared_ptr<Customizer> customizer, std::shared_ptr<zqlog::Logger> logger,
          std::shared_ptr<const UnsupportedContentHandler> unsupported, std::string frameOptions)
      : customizer_(std::move(customizer)),
        logger_(std::move(logger)),
        unsupported_(std::move(unsupported)),
        frameOptions_(std::move(frameOptions)) {}

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) override {
    util::ConfigureFrameOptions(w.Header(), frameOptions_);
    util::CacheConditionally(w.Header());
    const worker::AppSpec& spec = *env.AppSpec;
    const std::string& path = r.URL.Path;
    const std::string dest = path.starts_with(spec.Prefix) ? path.substr(spec.Prefix.size()) : path;
    if (customizer_->Prohibited(dest)) {
      http::ReplyError(w, "404 page not found", 404);
      return {};
    }
    const std::string dir = customizer_->GetTargetDir(env);
    std::string defaultFile;
    if (auto name = customizer_->GetDefaultFileName(dir)) {
      defaultFile = std::move(*name);
    } else {
      logger_->Warnf("Unable to determine the default file for app %d with path %s: %s", spec.Id, spec.Prefix,
                     name.error());
    }
    if (defaultFile.starts_with('/')) defaultFile.erase(0, 1);
    const bool plainIndex = defaultFile.empty() || defaultFile == "index.html";

    if (dest == "/") {
      customizer_->EmitEvent(env);
      if (!plainIndex) {
        if (unsupported_->IsBrowserSupported(defaultFile)) {
          util::URL target;
          target.Path = path + defaultFile;
          target.RawQuery = r.URL.RawQuery;
          http::Redirect(w, r, target.String(), 307);
          return {};
        }
        instrumentIfPathCounted(env, dest, defaultFile, r);
        unsupported_->Render(w, defaultFile);
        return {};
      }
    } else if (dest == "/__index__") {
      std::string target = path.substr(0, path.rfind('/') + 1);
      if (!plainIndex) target += defaultFile;
      w.Header().Set("Location", target);
      w.WriteHeader(307);
      return {};
    }

    auto fs = std::make_shared<util::DirectoryListingDisabledFileSystem>(
        util::NewModTimestampedFileSystem(lastReload(), util::NewHeldDirFileSystem(dir)), true);
    writeInterceptor intercept(w);
    const std::string strip = spec.Prefix + "/";
    const std::string& raw = r.URL.RawPath.empty() ? path : r.URL.RawPath;
    if (!path.starts_with(strip) || !raw.starts_with(strip)) {
      http::ReplyError(intercept, "404 page not found", 404);
    } else {
      http::ServeFileSystem(intercept, r, *fs, path.substr(spec.Prefix.size()));
    }
    if (intercept.statusCode == 301) return {};
    instrumentIfPathCounted(env, dest, defaultFile, r);
    return {};
  }

 private:
  static std::chrono::system_clock::time_point lastReload() {
    auto cfg = config::Config();
    return cfg ? cfg->LastReload() : std::chrono::system_clock::time_point{};
  }

  void instrumentIfPathCounted(const RequestEnv& env, const std::string& dest, const std::string& defaultDest,
                               const http::Request& r) {
    if (dest == "/" + defaultDest || shouldBeCounted(dest)) customizer_->Instrument(env, r);
  }

  std::shared_ptr<Customizer> customizer_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<const UnsupportedContentHandler> unsupported_;
  std::string frameOptions_;
};

}  // namespace

std::string DocumentType(std::string_view lowerExt) {
  static const std::array<std::pair<std::string_view, std::string_view>, 10> kTypes = {{
      {".doc", "Word"},
      {".docx", "Word"},
      {".ppt", "PowerPoint"},
      {".pptx", "PowerPoint"},
      {".pdf", "PDF"},
      {".tex", "TeX"},
      {".md", "Markdown"},
      {".markdown", "Markdown"},
      {".rtf", "Rich Text"},
      {".odt", "Open Document"},
  }};
  for (const auto& [ext, name] : kTypes) {
    if (ext == lowerExt) return std::string(name);
  }
  return {};
}

bool shouldBeCounted(std::string_view path) {
  const std::string l = lower(path);
  return std::ranges::any_of(kCountedSuffixes, [&](std::string_view s) { return l.ends_with(s); });
}

Result<std::shared_ptr<UnsupportedContentHandler>> NewUnsupportedContentHandler(std::vector<std::string> prefixes) {
  auto tmpl = project::LoadHTMLTemplate("templates/download.html");
  if (!tmpl) return Unexpected(Errorf("Unable to load the download template: %s", tmpl.error()));
  return std::shared_ptr<UnsupportedContentHandler>(
      std::make_shared<unsupportedContentHandler>(std::move(*tmpl), std::move(prefixes)));
}

std::shared_ptr<RequestHandler> NewHandler(std::shared_ptr<Customizer> customizer, std::shared_ptr<zqlog::Logger> logger,
                                           std::shared_ptr<const UnsupportedContentHandler> unsupported,
                                           std::string frameOptions) {
  return std::make_shared<handler>(std::move(customizer), std::move(logger), std::move(unsupported),
                                   std::move(frameOptions));
}

}  // namespace halyard::services::content::ondisk
