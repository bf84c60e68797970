// Serving a file's bytes as a file server does: byte ranges, conditional
// requests and HEAD. Used by the static file services and the content
// handlers for bundle files.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"
#include "util/errors.h"
#include "util/static_fs.h"

namespace halyard::http {

// Replies to r with content (its bytes from the start to the end, whatever
// its read position): "Range" as one range (206 with "Content-Range") or
// several ("multipart/byteranges"), 416 for a range beyond the end or a
// malformed one; "If-Match", "If-Unmodified-Since" (412), "If-None-Match",
// "If-Modified-Since" (304) and "If-Range" against modtime and the ETag the
// caller put in the response header; no body for HEAD. The Content-Type is
// the header's when set, else the one of name's extension, else sniffed. A
// modtime at the epoch is unknown: no "Last-Modified", no date checks. A
// file with a descriptor is sent by the listener from it; any other is read
// through Seek and Read after the handler returns, so content stays open
// until then and must not be used by anyone else meanwhile.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modtime, std::shared_ptr<util::File> content);

// The content type of a file extension (".html"), matched without regard
// to case: a built-in table, then the system's mime.types; text types get
// "; charset=utf-8". Empty when unknown.
std::string TypeByExtension(std::string_view ext);

// "Mon, 02 Jan 2006 15:04:05 GMT" in UTC.
std::string FormatHTTPTime(std::chrono::system_clock::time_point t);

}  // namespace halyard::http
