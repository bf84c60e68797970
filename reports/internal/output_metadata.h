// The steps of reading render output metadata, for its tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/errors.h"

namespace halyard::reports {

// text padded with "=" to a multiple of four characters.
std::string padBase64(const std::string& value);

// Each name as a full path inside dir, in order; see NewOutputMetadata.
[[nodiscard]] Result<std::vector<std::string>> resolveAttachments(const std::vector<std::string>& attachments,
                                                                  const std::string& dir);

// Opens a file for reading: a descriptor the caller closes.
extern std::function<Result<int>(const std::string& path)> osOpen;

}  // namespace halyard::reports
