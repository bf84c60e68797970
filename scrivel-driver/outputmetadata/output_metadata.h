// The driver's reader and validator of a render's .output_metadata.json:
// images must be base64, attachments and output files plain files inside
// the output directory. Every problem is logged in one pass.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::scriveldriver::outputmetadata {

// One mail of a version 2 file.
struct Email {
  int64_t EmailID = 0;
  std::string Subject;
  std::string BodyHTML;
  std::string BodyText;
  std::vector<std::string> Attachments;
  std::map<std::string, std::string> Images;
  bool SendReportAsAttachment = false;
  bool SuppressScheduled = false;
};

struct OutputMetadata {
  std::string HlxEmailSubject;
  std::string HlxEmailBodyHTML;
  std::string HlxEmailBodyText;
  std::vector<std::string> HlxEmailAttachments;
  std::map<std::string, std::string> HlxEmailImages;
  bool HlxEmailSuppressReportAttachment = false;
  bool HlxEmailSuppressScheduled = false;
  std::vector<std::string> HlxOutputFiles;
  int64_t HlxEmailVersion = 0;  // 2, or 0 for a file read as version 1
  std::vector<Email> Emails;
};

// Receives one log line.
using LogFunc = std::function<void(std::string_view)>;

struct Found {
  bool found = false;
  OutputMetadata metadata;
};

// Reads <outputDir>/.output_metadata.json: not found (no error) when it is
// missing, "Error opening %s: %w" or "Error parsing JSON from %s: %w"
// otherwise. Only the first JSON value of the file is read.
[[nodiscard]] Result<Found> NewOutputMetadata(const std::string& outputDir);

// The version-aware decoding of the file's text (its first JSON value).
[[nodiscard]] Result<OutputMetadata> UnmarshalJSON(std::string_view raw);

// Checks every image, attachment and output file, logging each problem;
// fails with "Failed to validate output metadata" when any was found.
[[nodiscard]] Status Validate(const LogFunc& log, const std::string& outputDir, const OutputMetadata& m);

// The text with "=" padding when it is valid base64 (line breaks skipped),
// else the decoder's failure.
[[nodiscard]] Result<std::string> PadBase64String(std::string_view text);

// path made relative to outputDir when it names a plain file inside it
// through real directories only; else the rule it breaks.
[[nodiscard]] Result<std::string> ResolveLocalPath(const std::string& outputDir, const std::string& path);

}  // namespace halyard::scriveldriver::outputmetadata
