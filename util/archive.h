// Bundle archives: extraction of gzip-compressed tar files that never writes
// outside the target directory, and zip writing of files and trees.
// TarError messages are shown to users; keep their texts as they are.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/io.h"

namespace halyard::util {

// A failed extraction: a short user-facing message and the failure behind it.
// The error's text is "message: cause"; find it with errors::As<TarError>.
class TarError : public ErrorDetail {
 public:
  TarError(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  // The whole text, "message: cause".
  std::string Message() const override;
  // The short message alone, fit to show to a user.
  const std::string& UserMessage() const { return message_; }
  const Error& Cause() const { return cause_; }

 private:
  std::string message_;
  Error cause_;
};

// An Error carrying a TarError; cause stays findable with errors::Is.
Error NewTarError(std::string message, Error cause);

// Bounds of one extraction; zero leaves a bound off. Sizes are those the
// entries declare (a sparse entry counts its holes), checked before any of
// an entry's bytes are written, so a small archive that expands to more stops
// at the bound.
struct GuntarLimits {
  int64_t MaxUnpackedBytes = 0;
  int64_t MaxEntries = 0;
};

// Causes of the TarError that ends an extraction at one of its bounds; its
// message is "The bundle unpacks to more than %d bytes" or "The bundle holds
// more than %d entries".
extern const Error ErrUnpackedSizeLimit;
extern const Error ErrEntryLimit;

// Extracts the gzip-compressed tar file tar_file (ustar, pax or GNU) into the
// existing directory out_dir. Every entry must stay inside out_dir after
// lexical cleaning; files get mode 0600 and directories 0700; links, devices
// and pipes are skipped. A single top-level directory is flattened into
// out_dir. Every failure is a TarError; a failed extraction leaves what it
// wrote for the caller to remove.
[[nodiscard]] Status Guntar(std::string_view tar_file, std::string_view out_dir, const GuntarLimits& limits = {});

// Names the entries a zip keeps; an empty function keeps all of them.
using ZipPathFilter = std::function<bool(std::string_view name)>;

// Writes a zip archive of source (a file, or a directory whose base name
// becomes the top folder) to w, in lexical order. is_valid_path gets each
// entry name with a leading copy of source removed; a directory it declines
// is left out but its contents are still offered. Links are followed for
// contents. On a failure w holds an unfinished archive.
[[nodiscard]] Status Zip(std::string_view source, const ZipPathFilter& is_valid_path, io::Writer& w);

}  // namespace halyard::util
