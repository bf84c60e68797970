// The one URL type and parser: RFC 3986 with lenient parsing, the escaping
// rules of paths, queries, hosts and user information, reference resolution
// and the exact text form that links, comparisons and connection strings
// rely on. Configuration, git credentials, locations, the store and the web
// layer's requests all use it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::util {

// User name and optional password of a URL.
struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;
  // Both parts escaped, joined by ":" when a password is set.
  std::string String() const;
  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

// Query arguments: each name with its values in order; names sorted.
using QueryArgs = std::map<std::string, std::vector<std::string>>;

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;
  std::optional<Userinfo> User;
  std::string Host;  // decoded; "host" or "host:port", IPv6 in brackets
  std::string Path;  // decoded
  std::string Fragment;  // decoded
  std::string RawQuery;  // encoded, without "?"
  std::string RawPath;  // encoded Path when it differs from the default encoding
  std::string RawFragment;
  bool ForceQuery = false;
  bool OmitHost = false;

  // The URL text; the path and fragment percent-encoded.
  std::string String() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The encoded path and query as a request target names them ("/" for an
  // empty path).
  std::string RequestURI() const;
  // Host without its port and without the brackets of an IPv6 address.
  std::string Hostname() const;
  // The port written in Host, or empty.
  std::string Port() const;
  // Has a scheme.
  bool IsAbs() const { return !Scheme.empty(); }
  // Replaces Path (and forgets RawPath).
  void SetPath(std::string path);
  // Empties every field as a default URL stands, but the texts keep their
  // room: a connection's next request fills them without allocating. A new
  // field is emptied here too.
  void Clear();
  // ref resolved against this URL as a base (RFC 3986 section 5.2), dot
  // segments removed.
  URL ResolveReference(const URL& ref) const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses an absolute or relative URL; a "#fragment" is split off first.
// Failures read `parse "<url>": <reason>`.
[[nodiscard]] Result<URL> ParseURL(std::string_view raw);
// Parses the target of an HTTP request (an absolute path or URL, no
// fragment).
[[nodiscard]] Result<URL> ParseRequestURI(std::string_view raw);
// ParseRequestURI into u, reusing the room of its texts (a connection's
// requests one after another); on failure u is left unspecified.
[[nodiscard]] Status ParseRequestURIInto(URL& u, std::string_view raw);

// The text with the password of its user information and the value of every
// "password" parameter replaced by "xxxxx" ("postgres://u:xxxxx@h/db"), for
// every message and log line that shows a connection URL. It works on the
// text, so a URL that does not parse is masked as well as it can be, and a
// text without "://" has its password=... words masked.
std::string MaskURLPassword(std::string_view text);

// The names sorted, each name=value pair form-encoded, joined by "&".
std::string EncodeQuery(const QueryArgs& args);
// The "&"-separated name=value pairs of a raw query, form-decoded; empty
// pairs are skipped. A bad escape fails as `invalid URL escape "%zz"`.
[[nodiscard]] Result<QueryArgs> ParseQuery(std::string_view raw);
// Form encoding of one name or value (blank as "+").
std::string QueryEscape(std::string_view s);
// Form decoding ("+" as blank).
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);
// Escaping of one path segment ("/" escaped too).
std::string PathEscape(std::string_view s);
// Percent-decoding of a path ("+" stays).
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);

}  // namespace halyard::util
