// The exchange the launcher's plain operations share: one request through
// the client under a background context, only 200 accepted, its body read.
#pragma once

#include <string>
#include <string_view>

#include "launcher/client.h"
#include "util/errors.h"

namespace halyard::launcher::internal {

// The messages of the launcher Errors of one operation.
struct RequestTexts {
  std::string_view transport;  // the client failed ("Cannot get job")
  std::string_view notOK;      // another status ("Job get was not OK"), cause "Status code: %d"
  std::string_view read;       // the 200 body could not be read
};

// The 200 body of method url (with body), or a launcher Error.
[[nodiscard]] Result<std::string> Exchange(Client& client, std::string_view method, const std::string& url,
                                           std::string body, const RequestTexts& texts);

}  // namespace halyard::launcher::internal
