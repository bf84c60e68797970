/*
 * Builds the paging record of a listing from its address, filters and cursors.
 * GenerateInfoWithFilter first gets the absolute URL from ServerUrl, then makes one untyped Link
 * that holds what the four links share. First, Previous, Next and Last return typed copies of it,
 * and GenerateLink turns a copy into a URL or null.
 */
#include "api/apipaging/paging_links.h"

#include "util/url.h"

namespace halyard::api::apipaging {
namespace {

// Cuts at most one slash from each chosen end, so "/audit_logs/" gives "audit_logs" but "//a"
// gives "/a". The result is a view into s and must not outlive its text.
std::string_view trimOne(std::string_view s, bool leading, bool trailing) {
  if (leading && s.starts_with('/')) s.remove_prefix(1);
  if (trailing && s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

Link::Link(std::string url, std::string sortKey, Filter filter, int32_t limit, bool ascOrder)
    : url_(std::move(url)), sortKey_(std::move(sortKey)), filter_(std::move(filter)), limit_(limit), ascOrder_(ascOrder) {}

// Works on a copy, so the shared link stays untyped and can serve as the base for the other kinds.
Link Link::typed(std::string type, int64_t cursor) const {
  Link l = *this;
  l.linkType_ = std::move(type);
  l.cursor_ = cursor;
  return l;
}

// A disabled link is returned without a type, which GenerateLink later turns into null. The cursor
// 0 is a filler, since "first" and "last" are written as "true".
Link Link::First(bool enable) const { return enable ? typed("first", 0) : *this; }
Link Link::Last(bool enable) const { return enable ? typed("last", 0) : *this; }
Link Link::Previous(const store::paging::Cursor& target) const {
  return target.Valid ? typed("previous", target.Value) : *this;
}
Link Link::Next(const store::paging::Cursor& target) const {
  return target.Valid ? typed("next", target.Value) : *this;
}

apitypes::NullString Link::GenerateLink() const {
  auto u = util::ParseURL(url_);
  if (!u) return {};
  util::QueryArgs query;
  for (const auto& [name, values] : filter_) {
    auto& into = query[name];
    // Values are appended, and "limit" below is appended too, so a filter limit of 5 with a page
    // size of 20 gives limit=5&limit=20.
    into.insert(into.end(), values.begin(), values.end());
  }
  std::string value;
  if (linkType_ == "first" || linkType_ == "last") {
    value = "true";
  } else if (linkType_ == "previous" || linkType_ == "next") {
    value = std::to_string(cursor_);
  } else {
    return {};
  }
  query["limit"].push_back(std::to_string(limit_));
  query[linkType_].push_back(value);
  query[sortKey_].push_back(ascOrder_ ? "true" : "false");
  // Replaces any query that url_ already had.
  u->RawQuery = util::EncodeQuery(query);
  return apitypes::NullString{u->String(), true};
}

Result<std::string> ServerUrl(const locations::ServerAddress& serverAddress, std::string_view apiPrefix,
                              std::string_view endpoint) {
  const std::string address = serverAddress.String();
  if (address.empty()) return std::unexpected(errors::New("apicontext.Server is blank"));
  if (apiPrefix.empty()) return std::unexpected(errors::New("apiPrefix cannot be blank"));
  if (endpoint.empty()) return std::unexpected(errors::New("endpoint cannot be blank"));
  std::string prefix(apiPrefix);
  // The prefix ends up with a slash on both sides, which is why the address loses its trailing
  // slash and the endpoint its leading one below.
  if (!prefix.starts_with('/')) prefix.insert(prefix.begin(), '/');
  if (!prefix.ends_with('/')) prefix.push_back('/');
  return std::string(trimOne(address, false, true)) + prefix + std::string(trimOne(endpoint, true, true));
}

Result<apitypes::PagingInfo> GenerateInfoWithFilter(const locations::ServerAddress& serverAddress,
                                                    std::string_view apiPrefix, std::string_view endpoint,
                                                    const Filter& filter, int32_t limit, bool ascOrder,
                                                    const store::paging::Cursors& cursors) {
  HY_TRY_ASSIGN(std::string url, ServerUrl(serverAddress, apiPrefix, endpoint));
  // The endpoint names the listing; text anywhere in the address must not.
  const std::string sortKey = trimOne(endpoint, true, true) == "audit_logs" ? "ascOrder" : "asc_order";
  const Link link(std::move(url), sortKey, filter, limit, ascOrder);
  apitypes::PagingInfo info;
  if (cursors.Previous.Valid) info.Cursors.Previous = {{cursors.Previous.Value}, true};
  if (cursors.Next.Valid) info.Cursors.Next = {{cursors.Next.Value}, true};
  // A valid previous cursor also enables "first", and a valid next cursor enables "last", so a
  // single page of results has four null links.
  info.Links.FirstLink = link.First(cursors.Previous.Valid).GenerateLink();
  info.Links.PreviousLink = link.Previous(cursors.Previous).GenerateLink();
  info.Links.NextLink = link.Next(cursors.Next).GenerateLink();
  info.Links.LastLink = link.Last(cursors.Next.Valid).GenerateLink();
  return info;
}

}  // namespace halyard::api::apipaging
