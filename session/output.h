// Capture of the child's output: line pieces of at most 4096 bytes with one
// timestamp per line, credentials in URLs masked, and the bounded drain
// once the child has ended.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "session/logger.h"
#include "util/channel.h"
#include "util/io.h"

namespace halyard::session {

using LineQueue = util::Channel<std::string>;
// Closed once, never sent on: a broadcast.
using Signal = util::Channel<int>;

// Reads fd line by line and hands each timestamped piece to lines (no
// slots); closes lines at the end of input or after logging a read error
// as "Error reading from STREAM: ERROR". Stops early when lines is closed.
void LineScanner(SessionLogger& logger, std::string_view stream, int fd, const std::shared_ptr<LineQueue>& lines);

// Writes every piece, redacted, to out until lines is closed; once finish
// is closed it keeps writing for at most one more second. Closes done.
void Outputter(const std::shared_ptr<io::Writer>& out, const std::shared_ptr<LineQueue>& lines,
               const std::shared_ptr<Signal>& finish, const std::shared_ptr<Signal>& done);

// Every URL-looking run (scheme "://" up to white space) of line through
// RedactURL.
std::string RedactURLsInLine(std::string_view line);
// User information becomes "REDACTED"; a query on a host outside the
// allowed domains becomes "REDACTED". Text that does not parse is kept.
std::string RedactURL(std::string_view url);
// Whether the host or a parent domain of it is one whose URLs keep their
// query strings.
bool CanShowQueryString(std::string_view host);

}  // namespace halyard::session
