// Status texts and the redirect reply shared by the filters, the services
// and the listeners.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace halyard::http {

// The standard reason phrase of code ("Temporary Redirect"); "" when the
// code has none.
std::string_view StatusText(int code);

// Redirects to url with code: a url without scheme and host is made a
// cleaned path (relative to the request path's directory when it does not
// start with "/", the query kept); GET and HEAD get an HTML body type and
// GET a short link body, unless a Content-Type was already set.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// A plain-text error reply: the text and a line feed, nosniff.
void ReplyError(ResponseWriter& w, std::string_view text, int code);

}  // namespace halyard::http
