// Listing input shared by endpoints (sort field and direction, page number
// and size, bound from the query), the paging block of listing replies, and
// sealed tickets: records handed to clients encrypted with the server key
// and taken back unchanged.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/apitypes/apitypes.h"
#include "keysmith/crypt/crypter.h"
#include "store/null_types.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::api::apitypes {

struct Sortable {
  std::string Sort;
  std::string Order;
  static constexpr std::string_view kTypeName = "apitypes.Sortable";
  static constexpr auto Fields() {
    return std::tuple{util::Field("Sort", &Sortable::Sort).Tags(R"(param:"sort" default:"")"),
                      util::Field("Order", &Sortable::Order).Tags(R"(param:"order" default:"")")};
  }
  // The sort (one of allowedSorts, exactly; "" only when listed) and the
  // direction. Plain errors "invalid order value: %s" (checked first) and
  // "invalid sort value: %s"; endpoints answer them with API error 25.
  [[nodiscard]] Result<std::pair<std::string, store::Order>> Validate(std::span<const std::string_view> allowedSorts) const;
};

struct Orderable {
  std::string Order;
  static constexpr std::string_view kTypeName = "apitypes.Orderable";
  static constexpr auto Fields() {
    return std::tuple{util::Field("Order", &Orderable::Order).Tags(R"(param:"order" default:"")")};
  }
  // "" gives no direction, exactly "asc" ascending, "desc" descending.
  [[nodiscard]] Result<store::Order> Validate() const;
};

struct Pageable {
  int64_t PageNumber = 1;
  int64_t PageSize = 20;
  static constexpr std::string_view kTypeName = "apitypes.Pageable";
  static constexpr auto Fields() {
    return std::tuple{
        util::Field("PageNumber", &Pageable::PageNumber).Tags(R"(param:"page_number" default:"1" min:"1")"),
        util::Field("PageSize", &Pageable::PageSize).Tags(R"(param:"page_size" default:"20" min:"1" max:"500")")};
  }
};

// A page of an offset listing: {"current_page","total","results"}, the
// results being the rows written each by rowJSON.
template <class Row, class F>
std::string OffsetPageJSON(int64_t currentPage, int64_t total, const std::vector<Row>& rows, F rowJSON) {
  std::string out = "{\"current_page\":" + std::to_string(currentPage) + ",\"total\":" + std::to_string(total) +
                    ",\"results\":[";
  for (size_t i = 0; i < rows.size(); i++) {
    if (i > 0) out += ',';
    out += rowJSON(rows[i]);
  }
  out += "]}";
  return out;
}

struct PagingCursors {
  NullInt64Str Previous;
  NullInt64Str Next;
};

struct PagingLinks {
  NullString FirstLink;
  NullString PreviousLink;
  NullString NextLink;
  NullString LastLink;
};

struct PagingInfo {
  PagingCursors Cursors;
  PagingLinks Links;
  // {"cursors":{"previous","next"},"first","previous","next","last"}.
  std::string MarshalJSON() const;
};

// Gives a sealed ticket's contents to the caller's own record.
class Decoder {
 public:
  explicit Decoder(std::string plain) : plain_(std::move(plain)) {}
  // Fails when the ticket holds a record of another type or the record
  // does not decode.
  template <class T>
  [[nodiscard]] Status Decode(T& out) const {
    HY_TRY_ASSIGN(std::string_view json, valueOf(T::kTypeName));
    return out.UnmarshalJSON(json);
  }

 private:
  [[nodiscard]] Result<std::string_view> valueOf(std::string_view typeName) const;
  std::string plain_;
};

// The record's type name and JSON sealed with crypter; the encoder's or the
// crypter's error unchanged.
[[nodiscard]] Result<std::string> SecureSerializeWith(const keysmith::crypt::Encrypter& crypter,
                                                      std::string_view typeName, std::string_view json);
template <class T>
[[nodiscard]] Result<std::string> SecureSerialize(const keysmith::crypt::Encrypter& crypter, const T& o) {
  return SecureSerializeWith(crypter, T::kTypeName, o.MarshalJSON());
}

// Opens a ticket and hands its contents to decoder. A ticket this key did
// not make (damaged, truncated, empty) is API error 127 with its table
// message; a decoder failure is 127 with the failure's message.
[[nodiscard]] Status SecureDeserialize(const keysmith::crypt::Decrypter& crypter, std::string_view serialized,
                                       const std::function<Status(const Decoder&)>& decoder);

}  // namespace halyard::api::apitypes
