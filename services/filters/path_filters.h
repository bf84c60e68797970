// Filters of the front chain that look at the request path: the root
// redirect, URL normalisation (redirect or rewrite) and the trailing slash
// of content, with the path helpers later filters share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/configuration.h"
#include "services/filter.h"
#include "zqlog/debug_logger.h"

namespace halyard::services::filters {

// "" gives "/"; a leading "/" is added; repeated "/" collapse, "." goes and
// ".." removes the segment before it (never above "/"); a trailing "/" of
// path is kept unless the result is "/".
std::string cleanPath(std::string_view path);

// For the part of a path after the worker segments: true for "" and for a
// name ending ".xdm" (any case), false for anything holding "/".
bool loadingRootOrXdm(std::string_view partial);

// With Server.RootRedirect of cfg set, "/" and the target without its
// final "/" get a 307 to the target ("/dash/" for "dash").
Filter NewBaseURLRedirectFilter(std::shared_ptr<const config::Configuration> cfg);

// A path that cleans differently gets a 307 to the public server address
// with the cleaned path, the query and the fragment; without an address
// for the request it goes on unchanged.
Filter NewURLNormalizationRedirectFilter(std::shared_ptr<const zqlog::DebugLogger> debug);
// The request path is replaced by the cleaned one.
Filter NewURLNormalizationRewriteFilter(std::shared_ptr<const zqlog::DebugLogger> debug);

// A content item's Prefix asked for without its final "/" gets a 307 to
// the path with it, the query kept.
Status TrailingSlashFilter(http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next);

}  // namespace halyard::services::filters
