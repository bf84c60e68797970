// A composed message read back into its MIME parts, so that tests can check
// what was sent without including the MIME library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::mailsender::internal {

struct MimeNode {
  std::string ContentType;  // "text/plain", "multipart/alternative"
  std::string Charset;
  std::string Name;         // the content type's name parameter
  std::string Disposition;  // "attachment", "inline" or empty
  std::string Filename;
  std::string ContentID;    // as written, with its angle brackets
  std::string TransferEncoding;
  std::string Content;      // decoded content of a leaf
  std::vector<MimeNode> Children;
};

// The body structure of a whole message text.
[[nodiscard]] Result<MimeNode> ParseMimeTree(std::string_view message);

}  // namespace halyard::mailsender::internal
