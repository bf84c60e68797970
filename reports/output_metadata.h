// What a render's ".output_metadata.json" asks of the mails of its
// rendering: one mail (version 1) or one per entry of "emails" (version 2).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/errors.h"

namespace halyard::reports {

// One mail of a version-2 file.
struct Email {
  int64_t EmailID = 0;
  std::string Subject;
  std::string BodyHTML;
  std::string BodyText;
  // Full paths once read.
  std::vector<std::string> Attachments;
  // Content ID to base64 image data.
  std::map<std::string, std::string> Images;
  // Whether the rendered output goes with this mail: true attaches, false
  // does not, and a file that leaves the key out attaches.
  bool SendReportAsAttachment = true;
  bool SuppressScheduled = false;
};

// The whole file; a missing file is the empty record (version 1, one
// ordinary mail).
struct OutputMetadata {
  std::string HlxEmailSubject;
  std::string HlxEmailBodyHTML;
  std::string HlxEmailBodyText;
  // Full paths once read.
  std::vector<std::string> HlxEmailAttachments;
  std::map<std::string, std::string> HlxEmailImages;
  bool HlxEmailSuppressReportAttachment = false;
  bool HlxEmailSuppressScheduled = false;
  std::vector<std::string> HlxOutputFiles;
  // 0 for every version-1 file.
  int64_t HlxEmailVersion = 0;
  std::vector<Email> Emails;

  // Whether the file changes anything about the mail.
  bool IsCustomEmail() const;
};

// The file ".output_metadata.json" of outputDir, decoded, its images padded
// and its attachments resolved to full paths inside outputDir; a missing file
// is the empty record. Fails with the open or decoding error, "attachment is
// not in the output directory: %s" (a name leaving the directory, missing, or
// reached through a link) or "attachment cannot be a directory: %s", each
// naming the attachment as written.
[[nodiscard]] Result<OutputMetadata> NewOutputMetadata(const std::string& outputDir);

// The file's JSON: version 2 only for the integer 2 in "hlx_email_version";
// top-level keys exactly, entry keys ignoring letter case; null keeps the
// default; a member of the wrong type fails.
[[nodiscard]] Result<OutputMetadata> UnmarshalOutputMetadata(std::string_view json);

}  // namespace halyard::reports
