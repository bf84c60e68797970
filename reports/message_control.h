// What one report mail is built from: its sender and recipients, links and
// the texts and files the content asked for. Filled by the report action
// and read by the mail builder.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "reports/links.h"
#include "users/enforcers.h"

namespace halyard::reports {

// The sender and the recipients, in the order the recipients service gave
// them.
struct MessageTargeting {
  users::MailAddress From;
  std::vector<users::MailAddress> To;
};

struct MessageControl {
  MessageTargeting Targeting;
  ContentURLs URLs;
  // The report name.
  std::string Name;
  std::string SystemDisplayName;
  // When the main output was written, shown in the server's local zone.
  std::chrono::system_clock::time_point RenderingTime{};
  std::string EmailSubject;
  std::string EmailBodyHTML;
  std::string EmailBodyText;
  // Content ID to base64 image data.
  std::map<std::string, std::string> EmailImages;
  std::vector<std::string> Attachments;
  bool AttachOutput = true;
  bool SuppressScheduled = false;
};

}  // namespace halyard::reports
