// What a render's ".output_metadata.json" asks of the mails of its
// rendering: one mail (version 1) or one per entry of "emails" (version 2).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
  bool SendReportAsAttachment = false;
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
};

}  // namespace halyard::reports
