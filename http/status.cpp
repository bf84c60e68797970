/*
 * Maps status codes to their reason phrases and writes two kinds of complete response, a redirect
 * and a plain-text error. Both writers follow one order: edit the header map, call WriteHeader,
 * then write the body, since header changes must be in place before the status goes out. The
 * redirect resolves its target against the request's path, and takes its link text from the phrase
 * table.
 */
#include "http/status.h"

#include "util/encoding.h"
#include "util/filepath.h"
#include "util/text_helpers.h"
#include "util/url.h"

namespace halyard::http {

// The views point at string literals, so they stay valid for the whole run. An unlisted code gives
// an empty view, which callers must allow for.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

// Bytes outside ASCII as %XX, so the header stays ASCII.
std::string hexEscapeNonASCII(std::string_view s) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative: they would pass the ASCII test and
    // index hex out of range. As unsigned, 0xC3 becomes "%C3".
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

}  // namespace

// A target with a scheme or host, or one that doesn't parse, skips the path work and is only
// escaped. For a request to /a/b, "../c?x=1" becomes "/a/../c?x=1", then "/c?x=1".
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string to(url);
  auto parsed = util::ParseURL(to);
  if (parsed && parsed->Scheme.empty() && parsed->Host.empty()) {
    std::string oldPath = r.URL.Path.empty() ? "/" : r.URL.Path;
    // Keeps the old path up to its last slash. With no slash, npos + 1 wraps to 0 and the prefix
    // is empty.
    if (to.empty() || to.front() != '/') to = oldPath.substr(0, oldPath.rfind('/') + 1) + to;
    std::string query;
    // The query is set aside so that dots and slashes inside it aren't cleaned as path segments.
    if (size_t q = to.find('?'); q != std::string::npos) {
      query = to.substr(q);
      to.resize(q);
    }
    // Noted before cleaning, which can drop the final slash; "/a/" and "/a" may be different
    // resources.
    const bool trailing = to.ends_with('/');
    to = util::CleanPath(to);
    if (trailing && !to.ends_with('/')) to += '/';
    to += query;
  }
  util::Header& h = w.Header();
  // Must be read before Content-Type is set below. A caller that chose its own type gets no
  // generated body.
  const bool hadType = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(to));
  if (!hadType && (r.Method == "GET" || r.Method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!hadType && r.Method == "GET") {
    (void)w.Write("<a href=\"" + util::HTMLEscape(to) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

void ReplyError(ResponseWriter& w, std::string_view text, int code) {
  util::Header& h = w.Header();
  // A length set earlier for another body wouldn't match this text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(std::string(text) + "\n");
}

}  // namespace halyard::http
