#include "services/content/websocket_origin.h"

#include <algorithm>
#include <cctype>

#include "cerrors/cerrors.h"
#include "locations/server_address.h"
#include "util/text_helpers.h"
#include "util/url.h"
#include "zqlog/logger.h"

namespace halyard::services::content {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "scheme://host:port" in lower case with the scheme's port spelt out, so
// that equal origins compare equal; empty for anything but http(s) or ws(s).
std::string normalised(std::string_view scheme, std::string_view hostPort) {
  std::string s = lower(scheme);
  if (s == "ws") s = "http";
  if (s == "wss") s = "https";
  if ((s != "http" && s != "https") || hostPort.empty()) return "";
  auto u = util::ParseURL(s + "://" + std::string(hostPort));
  if (!u || u->Hostname().empty()) return "";
  std::string port = u->Port();
  if (port.empty()) port = s == "https" ? "443" : "80";
  return s + "://" + lower(u->Hostname()) + ":" + port;
}

std::string originOf(std::string_view url) {
  auto u = util::ParseURL(std::string(url));
  if (!u) return "";
  return normalised(u->Scheme, u->Host);
}

bool hasToken(const util::Header& h, std::string_view name, std::string_view token) {
  for (const std::string& v : h.Values(name)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      if (util::EqualFoldASCII(util::TrimASCIISpace(rest.substr(0, comma)), token)) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

}  // namespace

WebsocketOriginCheck::WebsocketOriginCheck(std::string serverAddress, std::shared_ptr<const cors::CORSHelper> cors)
    : serverOrigin_(originOf(serverAddress)), cors_(std::move(cors)) {}

Status WebsocketOriginCheck::Check(const http::Request& r, const RequestEnv& env) const {
  // Every content request passes here: the cheap tests go first.
  if (!env.RequestHasAuthCookie || !r.Header.Has("Upgrade") || !hasToken(r.Header, "Connection", "upgrade") ||
      !util::EqualFoldASCII(r.Header.Get("Upgrade"), "websocket")) {
    return {};
  }
  const std::string origin = r.Header.Get("Origin");
  if (origin.empty()) return {};
  const std::string have = originOf(origin);
  // The request's own origin is the visitor's as content is told it: a
  // front proxy's forwarded scheme and host count, another peer's do not.
  std::string room;
  const locations::Visitor visitor = locations::VisitorOf(r.Target, r.Host, r.TLS, r.RemoteAddr, r.Header, room);
  if (!have.empty()) {
    if (have == serverOrigin_) return {};
    if (have == normalised(visitor.Scheme, visitor.Host)) return {};
  }
  if (cors_ && cors_->AllowsOrigin(origin)) return {};
  if (!have.empty() && !visitor.FromFrontProxy) warnIfForwardedFromUnlisted(r, have);
  return Unexpected(cerrors::NewDescriptiveError(403, "Forbidden",
                                                 "Websocket connections to content from other sites are not allowed."));
}

void WebsocketOriginCheck::warnIfForwardedFromUnlisted(const http::Request& r, const std::string& origin) const {
  auto claimed = locations::NewServerAddressFromRequest(r.Target, r.Host, r.TLS, r.Header);
  if (!claimed || origin != normalised(claimed->Scheme, claimed->Host)) return;
  if (warnedUnlisted_.exchange(true)) return;
  zqlog::Warnf("Refused a websocket upgrade to content from %s with Origin %s: that is the address its forwarded "
               "headers name, which count only from a front proxy listed in HTTP.FrontProxy; list the proxy there",
               r.RemoteAddr, origin);
}

}  // namespace halyard::services::content
