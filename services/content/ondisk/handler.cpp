/*
 * Answers requests for a content item from its directory on disk and counts the visits.
 * HandleRequest refuses prohibited paths, looks the directory up in the shared ServedDirs, settles
 * root and "/__index__" requests by the item's default file, and leaves the rest to serve. Steps
 * that may block first call BlockingFromHere, whose error HY_TRY hands to the caller so that the
 * request can move to a thread that may block. A visit is counted from the request path and the
 * status seen by writeInterceptor.
 */
#include "services/content/ondisk/handler.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "config/configuration.h"
#include "http/file_server.h"
#include "http/serve_content.h"
#include "http/status.h"
#include "project/template.h"
#include "util/file_info.h"
#include "util/response_headers.h"
#include "util/static_fs.h"
#include "util/value.h"

namespace halyard::services::content::ondisk {
namespace {

// Entries are lower case, as shouldBeCounted lowers the path first. "/" counts directory requests,
// the root included. The array size must match the number of entries: a spare slot would be an
// empty suffix, which every path ends with.
constexpr std::array<std::string_view, 21> kCountedSuffixes = {
    "/",     ".html", ".odt", ".rtf",  ".pdf", ".tex", ".md",  ".markdown", ".doc", ".docx", ".xls",
    ".xlsx", ".ppt",  ".pptx", ".csv", ".tsv", ".json", ".xml", ".rds",     ".rda", ".robj"};

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char may hold for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// From the last "." after the last "/", dot included; "" without one.
std::string_view extension(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: "v1.2/readme" gives "", while
  // "v1/a.tar.gz" gives ".gz". The result points into name and must not outlive it.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) return {};
  return name.substr(dot);
}

class unsupportedContentHandler final : public UnsupportedContentHandler {
 public:
  unsupportedContentHandler(project::Template tmpl, std::vector<std::string> prefixes)
      : template_(std::move(tmpl)), prefixes_(std::move(prefixes)) {}

  // Compares by prefix because a type may carry parameters: "text/" accepts "text/html;
  // charset=utf-8". A file whose extension has no known type counts as unsupported and gets the
  // download page.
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
    // Keeps the first status, with 0 meaning that none was sent yet.
    if (statusCode == 0) statusCode = code;
    w_.WriteHeader(code);
  }
  io::IOResult Write(std::string_view p) override {
    // A body sent without WriteHeader implies status 200. SendFile and SendReader follow the same
    // rule.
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

// The directories of one kind kept by default: as many items as the
// descriptors allow, each with a handful of files open.
constexpr size_t kServedItems = 64;
// A limit for each item: 64 items of 32 files come to 2048 files.
constexpr size_t kServedFiles = 32;

// Without a configuration this is the clock's epoch, so a file's own later time wins wherever the
// two are compared.
std::chrono::system_clock::time_point lastReload() {
  auto cfg = config::Config();
  return cfg ? cfg->LastReload() : std::chrono::system_clock::time_point{};
}

// The file the file server would answer name with, as OpenFiles keeps it:
// a directory's index.html. Empty for the names it redirects.
std::string keptName(std::string_view name) {
  // "/docs/index.html" gives "", because the file server redirects it to "./". "/docs/" becomes
  // "/docs/index.html", "/" becomes "/index.html", and "/a.css" stays as it is.
  if (name.ends_with("/index.html")) return {};
  if (!name.ends_with('/')) return std::string(name);
  std::string key(name.substr(0, name.size() - 1));
  key += "/index.html";
  return key;
}

// The members are set once in the constructor and requests keep their state in locals. What
// carries over from one request to the next lives in dirs_.
class handler final : public RequestHandler {
 public:
  handler(std::shared_ptr<Customizer> customizer, std::shared_ptr<zqlog::Logger> logger,
          std::shared_ptr<const UnsupportedContentHandler> unsupported, std::string frameOptions,
          std::shared_ptr<ServedDirs> dirs)
      : customizer_(std::move(customizer)),
        logger_(std::move(logger)),
        unsupported_(std::move(unsupported)),
        frameOptions_(std::move(frameOptions)),
        dirs_(std::move(dirs)) {}

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) override {
    // Both headers are set before anything can answer, so errors and redirects carry them too.
    util::ConfigureFrameOptions(w.Header(), frameOptions_);
    util::CacheConditionally(w.Header());
    const worker::AppSpec& spec = *env.AppSpec;
    const std::string& path = r.URL.Path;
    // For the prefix "/content/42", "/content/42/docs/" gives "/docs/". "/content/421/DATA.CSV"
    // also starts with the prefix and gives "1/DATA.CSV"; the check with the added slash further
    // down turns it into a 404.
    const std::string dest = path.starts_with(spec.Prefix) ? path.substr(spec.Prefix.size()) : path;
    if (customizer_->Prohibited(dest)) {
      http::ReplyError(w, "404 page not found", 404);
      return {};
    }
    const std::string dir = customizer_->GetTargetDir(env);
    ServedDirs::Use served = dirs_->Find(spec.Id, dir);
    // Not current means the directory must be looked at again, which reads the disk. An I/O thread
    // leaves here, before any event, hit or answer.
    if (!served.current) {
      HY_TRY(BlockingFromHere());
      auto checked = dirs_->Check(spec.Id, dir, [&] { return customizer_->GetDefaultFileName(dir); });
      if (checked) {
        served = std::move(*checked);
      } else {
        logger_->Warnf("Unable to determine the default file for app %d with path %s: %s", spec.Id, spec.Prefix,
                       checked.error());
        // The request goes on without a kept directory: the default file is empty, which stands
        // for index.html, and serve opens dir anew.
        served = {};
      }
    }
    std::string defaultFile = served.dir ? served.dir->defaultFile : std::string();
    // A manifest may name "/page.htm". Without its slash it can be appended to a path that ends in
    // one.
    if (defaultFile.starts_with('/')) defaultFile.erase(0, 1);
    const bool plainIndex = defaultFile.empty() || defaultFile == "index.html";

    if (dest == "/") {
      // Comes before the choice of answer, so a root request that ends in a redirect or the
      // download page emits its event too.
      HY_TRY(customizer_->EmitEvent(env));
      if (!plainIndex) {
        if (unsupported_->IsBrowserSupported(defaultFile)) {
          util::URL target;
          // path ends in "/" here, so "/content/42/" and "page.htm" give "/content/42/page.htm".
          // The redirect is not counted; the request that follows it is, as one for the default
          // file.
          target.Path = path + defaultFile;
          target.RawQuery = r.URL.RawQuery;
          http::Redirect(w, r, target.String(), 307);
          return {};
        }
        // Done before Render, so that an error from Instrument leaves before the page is written.
        // dest is "/", which is a counted suffix.
        HY_TRY(instrumentIfPathCounted(env, dest, defaultFile, r));
        unsupported_->Render(w, defaultFile);
        return {};
      }
    } else if (dest == "/__index__") {
      // Keeps everything up to the last slash: "/content/42/__index__" becomes "/content/42/". The
      // query is dropped, unlike in the root redirect.
      std::string target = path.substr(0, path.rfind('/') + 1);
      if (!plainIndex) target += defaultFile;
      w.Header().Set("Location", target);
      w.WriteHeader(307);
      return {};
    }

    writeInterceptor intercept(w);
    const std::string strip = spec.Prefix + "/";
    const std::string& raw = r.URL.RawPath.empty() ? path : r.URL.RawPath;
    // The raw spelling must start with the prefix as well, so a path that spells the prefix with
    // escapes gets a 404.
    if (!path.starts_with(strip) || !raw.starts_with(strip)) {
      http::ReplyError(intercept, "404 page not found", 404);
    } else {
      // Cuts the prefix without its slash, so the name starts with "/" as keptName and the file
      // server expect.
      HY_TRY(serve(intercept, r, served, dir, std::string_view(path).substr(spec.Prefix.size())));
    }
    // The file server sends 301 to add a slash or drop "index.html". The client comes back with
    // the right path, so counting here would count one visit twice. Other statuses are counted by
    // path, even a 404 for "/missing.csv".
    if (intercept.statusCode == 301) return {};
    return instrumentIfPathCounted(env, dest, defaultFile, r);
  }

 private:
  // name from the item's directory: a file it kept, as the file server
  // would send it once opened, or else (on the pool only) through the file
  // server, which keeps the regular files it opens.
  static Status serve(http::ResponseWriter& w, const http::Request& r, const ServedDirs::Use& served,
                      const std::string& dir, std::string_view name) {
    const std::string key = served.dir ? keptName(name) : std::string();
    std::shared_ptr<common::KeptFile> kept;
    // A current directory is vouched for, so the kept file is taken without a look at the disk.
    // Otherwise Find is used, reached only after BlockingFromHere has let the request pass in
    // HandleRequest.
    if (!key.empty()) kept = served.current ? served.dir->files->FindUnchecked(key) : served.dir->files->Find(key);
    if (kept) {
      const util::FileInfo& info = kept->Info();
      // A type the extension does not give is sniffed from the file's first
      // bytes, a read that may block.
      if (!w.Header().Has("Content-Type")) {
        std::string type = http::TypeByExtension(extension(info.name));
        if (type.empty()) HY_TRY(BlockingFromHere());
        if (!type.empty()) w.Header().Set("Content-Type", std::move(type));
      }
      // A configuration reload later than the file's own time becomes its modification time, so
      // copies cached before the reload are sent again. The file server path below gets the same
      // effect from NewModTimestampedFileSystem.
      http::ServeContent(w, r, info.name, std::max(info.mod_time, lastReload()), std::move(kept));
      return {};
    }
    HY_TRY(BlockingFromHere());
    std::shared_ptr<util::FileSystem> files;
    if (served.dir) {
      // Opening through the kept directory's own files is what lets a later request find the file
      // in the branch above.
      files = served.dir->files;
    } else {
      files = util::NewHeldDirFileSystem(dir);
    }
    util::DirectoryListingDisabledFileSystem fs(util::NewModTimestampedFileSystem(lastReload(), std::move(files)), true);
    http::ServeFileSystem(w, r, fs, name);
    return {};
  }

  Status instrumentIfPathCounted(const RequestEnv& env, const std::string& dest, const std::string& defaultDest,
                                 const http::Request& r) {
    // True when dest is "/" plus the default file, so that file counts whatever its extension:
    // "/page.htm" has 9 characters, "page.htm" 8. An empty default matches "/". Returning here
    // keeps a default such as "report.pdf" from being counted again by its suffix.
    if (dest.size() == defaultDest.size() + 1 && dest.ends_with(defaultDest) && dest.starts_with('/')) {
      return customizer_->Instrument(env, r);
    }
    if (shouldBeCounted(dest)) return customizer_->Instrument(env, r);
    return {};
  }

  std::shared_ptr<Customizer> customizer_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<const UnsupportedContentHandler> unsupported_;
  std::string frameOptions_;
  std::shared_ptr<ServedDirs> dirs_;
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
  // Other extensions give "", upper-case spellings included, so callers must lower the extension
  // first.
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
  // Loaded once here, so a missing template shows up when the handler is made and not on a
  // request.
  auto tmpl = project::LoadHTMLTemplate("templates/download.html");
  if (!tmpl) return Unexpected(Errorf("Unable to load the download template: %s", tmpl.error()));
  return std::shared_ptr<UnsupportedContentHandler>(
      std::make_shared<unsupportedContentHandler>(std::move(*tmpl), std::move(prefixes)));
}

std::shared_ptr<RequestHandler> NewHandler(std::shared_ptr<Customizer> customizer, std::shared_ptr<zqlog::Logger> logger,
                                           std::shared_ptr<const UnsupportedContentHandler> unsupported,
                                           std::string frameOptions, std::shared_ptr<ServedDirs> dirs) {
  // Handlers made without dirs each get their own, so they share no kept files.
  if (!dirs) dirs = std::make_shared<ServedDirs>(std::nullopt, kServedItems, kServedFiles);
  return std::make_shared<handler>(std::move(customizer), std::move(logger), std::move(unsupported),
                                   std::move(frameOptions), std::move(dirs));
}

}  // namespace halyard::services::content::ondisk
