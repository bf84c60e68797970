// The paging record of cursor-paged listings: the two cursors and absolute
// first, previous, next and last links built from the server's public
// address, the API prefix, the endpoint, the request's filter values, the
// page size and the sort direction.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/apitypes/paging.h"
#include "locations/server_address.h"
#include "store/paging/paging.h"
#include "util/errors.h"

namespace halyard::api::apipaging {

using Filter = std::map<std::string, std::vector<std::string>>;

// One link under construction; the link type stays empty (no link) until
// First, Previous, Next or Last gives it one.
class Link {
 public:
  // sortKey: the query name of the direction.
  Link(std::string url, std::string sortKey, Filter filter, int32_t limit, bool ascOrder);
  Link First(bool enable) const;
  Link Last(bool enable) const;
  // A link to target's page when target is valid.
  Link Previous(const store::paging::Cursor& target) const;
  Link Next(const store::paging::Cursor& target) const;
  // The URL with the filter values, "limit", the link type ("true" or the
  // cursor) and the direction as its query, names in byte order; null
  // without a link type or for a URL that does not parse.
  apitypes::NullString GenerateLink() const;

 private:
  Link typed(std::string type, int64_t cursor) const;
  std::string url_;
  std::string sortKey_;
  Filter filter_;
  int32_t limit_;
  bool ascOrder_;
  std::string linkType_;
  int64_t cursor_ = 0;
};

// address + prefix + endpoint, with one slash between each. Plain errors
// "apicontext.Server is blank", "apiPrefix cannot be blank" and "endpoint
// cannot be blank", checked in that order.
[[nodiscard]] Result<std::string> ServerUrl(const locations::ServerAddress& serverAddress, std::string_view apiPrefix,
                                            std::string_view endpoint);

// The cursors as given, "first" and "previous" when there is a previous
// page, "next" and "last" when there is a next one. The audit-log listing
// (endpoint "audit_logs") names its direction "ascOrder", every other one
// "asc_order": the choice follows the endpoint, never the address.
[[nodiscard]] Result<apitypes::PagingInfo> GenerateInfoWithFilter(const locations::ServerAddress& serverAddress,
                                                                  std::string_view apiPrefix, std::string_view endpoint,
                                                                  const Filter& filter, int32_t limit, bool ascOrder,
                                                                  const store::paging::Cursors& cursors);

}  // namespace halyard::api::apipaging
