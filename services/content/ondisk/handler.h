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
#include "services/filter.h"
#include "services/request_env.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::services::content::ondisk {

class Customizer {
 public:
  virtual ~Customizer() = default;
  // Called once per root request.
  virtual void EmitEvent(const RequestEnv& env) = 0;
  // The content's primary file in dir.
  [[nodiscard]] virtual Result<std::string> GetDefaultFileName(const std::string& dir) = 0;
  virtual std::string GetTargetDir(const RequestEnv& env) = 0;
  // Records one hit; reports its own failures.
  virtual void Instrument(const RequestEnv& env, const http::Request& r) = 0;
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

// Always answers itself and returns no error.
std::shared_ptr<RequestHandler> NewHandler(std::shared_ptr<Customizer> customizer, std::shared_ptr<zqlog::Logger> logger,
                                           std::shared_ptr<const UnsupportedContentHandler> unsupported,
                                           std::string frameOptions);

}  // namespace halyard::services::content::ondisk
