// A small URL reader and writer with Go's net/url escaping rules, for the
// PostgreSQL connection URLs the store rewrites and hands to libpq.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace halyard::store::internal {

struct URL {
  std::string scheme;
  bool hasUser = false;
  std::string user;  // decoded
  bool hasPassword = false;
  std::string password;  // decoded
  std::string host;      // as written, port included
  std::string path;      // as written (escaped)
  // Decoded query parameters in the order written.
  std::vector<std::pair<std::string, std::string>> query;
  std::string rawQuery;
  std::string fragment;  // as written

  // Every value of a query parameter, in order.
  std::vector<std::string> QueryValues(std::string_view key) const;
};

[[nodiscard]] Result<URL> ParseURL(std::string_view text);
// The URL as text, userinfo escaped as Go escapes it, the query as rawQuery.
std::string FormatURL(const URL& u);
// Go's url.QueryEscape.
std::string QueryEscape(std::string_view s);
// Go's url.Values.Encode of the decoded query: sorted by key (stable for
// repeated keys), key=value joined by "&".
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& query);
// Percent-decoding; plusAsSpace for query components.
[[nodiscard]] Result<std::string> Unescape(std::string_view s, bool plusAsSpace);

}  // namespace halyard::store::internal
