// The part of an HTTP response that templates write to: headers, the status
// line and the body. The HTTP layer adapts its own response to this.
#pragma once

#include <string_view>

#include "util/io.h"

namespace halyard::project {

class ResponseWriter : public io::Writer {
 public:
  // Replaces the header's value; has no effect once the status is written.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Sends the status and the headers; the body follows through Write.
  virtual void WriteHeader(int statusCode) = 0;
};

}  // namespace halyard::project
