// URLs as the server's addresses and git remotes need them, and the address,
// dashboard-path and CORS operations of the configuration. The URL record
// follows RFC 3986 with the lenient parsing and the exact text form that the
// server's links and comparisons rely on.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::services::cors {
class CORSHelper;
}

namespace halyard::config {

class Configuration;

// User name and optional password of a URL.
struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;
  // Both parts escaped, joined by ":" when a password is set.
  std::string String() const;
  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

// Query arguments: each name with its values in order.
using QueryArgs = std::map<std::string, std::vector<std::string>>;

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;
  std::optional<Userinfo> User;
  std::string Host;  // "host" or "host:port"; IPv6 in brackets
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
  // Host without its port and without the brackets of an IPv6 address.
  std::string Hostname() const;
  // The port written in Host, or empty.
  std::string Port() const;
  // Replaces Path (and forgets RawPath).
  void SetPath(std::string path);

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses an absolute or relative URL; a "#fragment" is split off first.
// Failures read `parse "<url>": <reason>`.
[[nodiscard]] Result<URL> ParseURL(std::string_view raw);
// Parses the target of an HTTP request (an absolute path or URL, no
// fragment).
[[nodiscard]] Result<URL> ParseRequestURI(std::string_view raw);

// The names sorted, each name=value pair form-encoded, joined by "&".
std::string EncodeQuery(const QueryArgs& args);
// Form encoding of one name or value (blank as "+").
std::string QueryEscape(std::string_view s);

// A base URL for the server: scheme and host, no query or fragment; the
// path gains a trailing "/". Errors: "server address cannot be empty",
// "server address must specify a URL containing protocol and host such as
// '...'", "server address must not contain a URL fragment", "server address
// must not specify URL query arguments", or the parser's.
[[nodiscard]] Result<URL> ParseServerAddress(std::string_view text);

// KELBROOK_HALYARD_NODE_NAME when set (even empty), else the host name.
[[nodiscard]] Result<std::string> getNodeName();

// The default of Server.DashboardPath.
inline constexpr std::string_view kDefaultDashboardPath = "/halyard";

// Trims blanks, adds a leading "/" and cleans a path that ends in "/";
// returns whether Server.DashboardPath changed.
bool NormalizeDashboardPath(Configuration& c);
// Server.DashboardPath differs from the default.
bool HasCustomDashboardPath(const Configuration& c);

// A new CORS helper from the node name, the listeners, the address and
// CORS.AllowOrigins.
std::shared_ptr<services::cors::CORSHelper> CORSHelper(const Configuration& c);

}  // namespace halyard::config
