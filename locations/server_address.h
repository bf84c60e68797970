// The server's public base URL and the absolute links built on it: mail,
// redirects to the login page and the dashboard, report configuration pages.
// Request handlers build one per request; background work uses the setting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/addresses.h"
#include "util/errors.h"
#include "util/http_header.h"

namespace halyard::locations {

using QueryArgs = util::QueryArgs;

// What an incoming request says about how the client reached the server.
struct IncomingRequest {
  std::string Target;  // the request target, normally a path ("/content/12/")
  std::string Host;    // the Host header
  bool TLS = false;    // arrived over TLS
  util::Header Header;
};

// A base URL (path ending in "/"), copied by value.
class ServerAddress : public util::URL {
 public:
  ServerAddress() = default;
  explicit ServerAddress(util::URL u) : util::URL(std::move(u)) {}

  // The path joined to the address's path and cleaned, args as the query.
  std::string AddPath(std::string_view path) const { return AddPathArgs(path, {}); }
  std::string AddPathArgs(std::string_view path, const QueryArgs& args) const;
  std::string Login(const QueryArgs& args = {}) const { return AddPathArgs("/__login__", args); }
  // A page of the dashboard: its route after "#", args after the route.
  std::string Dashboard(std::string_view page, const QueryArgs& args = {}) const;
  std::string DashboardLogin(const QueryArgs& args = {}) const { return Dashboard("/login", args); }
  // Dashboard as a link relative to the host's root (no proxy prefix).
  std::string DashboardPath(std::string_view page, const QueryArgs& args = {}) const;
  std::string GetVariantConfigurePath(int64_t variantId, std::string_view overridesId) const;
  // The written port, else "80" for http, "443" for https, "" otherwise.
  std::string Port() const;
};

// From Server.Address of the current configuration; an unparsable one gives
// "Cannot parse Server.Address: %w" and the empty address.
[[nodiscard]] Result<ServerAddress> NewServerAddress();

// From the request and its proxy headers ("X-HLX-Request", then
// "X-Forwarded-Proto", "X-Forwarded-Host", "X-Forwarded-Port", each read by
// the value the nearest proxy added: the last line, and of the forwarded
// ones the right-most value of a comma list), unless
// Server.AlwaysUseServerAddress is on. An unparsable "X-HLX-Request" is the
// parser's error.
[[nodiscard]] Result<ServerAddress> NewServerAddressFromRequest(const IncomingRequest& req);
// The same from the request's parts where the caller holds them, so that
// the header is not copied.
[[nodiscard]] Result<ServerAddress> NewServerAddressFromRequest(std::string_view target, std::string_view host,
                                                                bool tls, const util::Header& header);

// The public host (its port unless the scheme's default) and scheme
// ("http" or "https") content is told a request came by, in
// X-Forwarded-Host and X-Forwarded-Proto. From a front proxy
// (util::IsFrontProxy), or with Server.AlwaysUseServerAddress on, those of
// NewServerAddressFromRequest; from any other peer the request's own Host
// and the scheme of its connection, whatever forwarded headers the client
// wrote. Host views host or room.
struct Visitor {
  std::string_view Host;
  std::string_view Scheme;
  // The peer is a front proxy: its X-HLX-Request and Forwarded may reach
  // content, which no other peer's may.
  bool FromFrontProxy = false;
};
Visitor VisitorOf(std::string_view target, std::string_view host, bool tls, std::string_view remoteAddr,
                  const util::Header& header, std::string& room);

// Lexically cleaned, keeping a trailing "/".
std::string cleanPath(std::string_view p);

}  // namespace halyard::locations
