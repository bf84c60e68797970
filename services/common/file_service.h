// The file services: a directory served under a path matcher (assets, the
// dashboard, documentation, landing pages), the dashboard's root template,
// and single files (favicon, logo, robots.txt). Nothing is ever listed, and
// a path with anything but letters, digits, "_", ".", "-" and "/" is 404.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"
#include "services/common/path_matchers.h"
#include "services/service.h"

namespace halyard::branding {
class Service;
}

namespace halyard::services::common {

// Writes the page of a file service's root ("/" below its processor).
class RootTemplateHandler {
 public:
  virtual ~RootTemplateHandler() = default;
  virtual void Render(std::string_view incomingPath, http::ResponseWriter& w, const http::Request& r) = 0;
};

// The policy the dashboard's root page is sent with: scripts and styles
// from this server only, never inline.
inline constexpr std::string_view kDashboardContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self' data:; "
    "frame-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'";

// The dashboard's root page: templateIndex (below the installation root)
// read anew on every request and given DashboardPath, RootRedirect,
// SystemDisplayName and the three asset paths, sent with
// kDashboardContentSecurityPolicy. A missing file is 404, any other load
// failure 500 with the error logged.
std::shared_ptr<RootTemplateHandler> NewRootTemplateHandler(std::shared_ptr<branding::Service> branding,
                                                            std::string templateIndex);

// The files below directory for anyone, under processor. cache: browsers
// revalidate each use, else never cache; iframe: same-origin pages may frame
// them. The bare match redirects (307) to itself and "/"; "/" below it is
// rootTemplate's when given. Reported modification times are never older
// than the last configuration reload, so a reload makes browsers fetch anew.
// On an I/O thread only a file already open and unchanged is served; any
// other answer fails with util::ErrWouldBlock first, for the pool.
ServiceFactory NewFileServiceFactory(std::string directory, bool cache, bool iframe,
                                     std::shared_ptr<RootTemplateHandler> rootTemplate,
                                     std::shared_ptr<const PathProcessor> processor);
// The same for signed-in users only.
ServiceFactory NewAuthenticatedFileServiceFactory(std::string directory, bool cache, bool iframe,
                                                  std::shared_ptr<RootTemplateHandler> rootTemplate,
                                                  std::shared_ptr<const PathProcessor> processor);

// Serves the one file at path (revalidated on each use, compressed as the
// client asks) whatever the request's path, which it changes. On an I/O
// thread only a file already open and unchanged is served; anything else
// fails with util::ErrWouldBlock before the request is touched.
[[nodiscard]] Status ServeFile(http::ResponseWriter& w, http::Request& r, const std::string& path);

// Anyone's: exactly "/favicon.ico" or a path ending "/__favicon__" (the
// branding's favicon), a path ending "/__logo__" (its logo), exactly
// "/robots.txt" (Server.Robots of the configuration in use).
ServiceFactory NewFaviconServiceFactory(std::shared_ptr<branding::Service> branding);
ServiceFactory NewLogoServiceFactory(std::shared_ptr<branding::Service> branding);
ServiceFactory NewRobotsServiceFactory();
// Paths from matches redirect (307) to to.
ServiceFactory NewRedirectServiceFactory(std::shared_ptr<const Matcher> from, std::string to);

}  // namespace halyard::services::common
