// Content served straight from disk: static sites from their bundle
// directory and rendered documents from their rendering directory. One
// handler per kind, differing only in its Customizer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"
#include "services/content/ondisk/served_dirs.h"
#include "services/filter.h"
#include "services/request_env.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::services::content::ondisk {

// What differs between the kinds. Inside a util::NonBlockingScope (the
// handler on an I/O thread) a step that would block returns
// util::ErrWouldBlock before it does anything.
class Customizer {
 public:
  virtual ~Customizer() = default;
  // Called once per root request.
  [[nodiscard]] virtual Status EmitEvent(const RequestEnv& env) = 0;
  // The content's primary file in dir. May block.
  [[nodiscard]] virtual Result<std::string> GetDefaultFileName(const std::string& dir) = 0;
  // The directory served, the same for as long as what it holds stays.
  virtual std::string GetTargetDir(const RequestEnv& env) = 0;
  // Records one hit; reports its own failures, and returns only
  // util::ErrWouldBlock.
  [[nodiscard]] virtual Status Instrument(const RequestEnv& env, const http::Request& r) = 0;
  // A path below the prefix that is never served.
  virtual bool Prohibited(std::string_view dest) = 0;
};

// The page shown in place of documents a browser cannot display.
class UnsupportedContentHandler {
 public:
  virtual ~UnsupportedContentHandler() = default;
  virtual bool IsBrowserSupported(std::string_view filename) const = 0;
  virtual void Render(http::ResponseWriter& w, std::string_view filename) const = 0;
};

// Loads templates/download.html; fails with "Unable to load the download
// template: %s". prefixes are the MIME type prefixes browsers display.
[[nodiscard]] Result<std::shared_ptr<UnsupportedContentHandler>> NewUnsupportedContentHandler(
    std::vector<std::string> prefixes);

// The document type name of an extension the download page describes, or "".
std::string DocumentType(std::string_view lowerExt);

// Whether a request path counts as a visit (by its lower-cased suffix).
bool shouldBeCounted(std::string_view path);

// Always answers itself and returns no error but util::ErrWouldBlock: on an
// I/O thread it answers a file it served before from dirs (unchanged since),
// and returns that error before doing anything else for any other answer.
// dirs null: one of its own, which checks each file when it serves it.
std::shared_ptr<RequestHandler> NewHandler(std::shared_ptr<Customizer> customizer, std::shared_ptr<zqlog::Logger> logger,
                                           std::shared_ptr<const UnsupportedContentHandler> unsupported,
                                           std::string frameOptions, std::shared_ptr<ServedDirs> dirs = nullptr);

}  // namespace halyard::services::content::ondisk
