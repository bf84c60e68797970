/*
 * Checks the sort and direction of a listing, writes the paging block of a reply, and seals and
 * opens tickets. SecureDeserialize decrypts a ticket and passes a Decoder to the caller's
 * function; the Decoder compares the type name through valueOf before the record parses its JSON.
 */
#include "api/apitypes/paging.h"

#include <algorithm>

#include "api/api_error.h"
#include "util/fmt.h"

namespace halyard::api::apitypes {
namespace {

Result<store::Order> orderOf(const std::string& text) {
  // A missing direction is not an error; it yields the default Order.
  if (text.empty()) return store::Order{};
  if (text == "asc") return store::OrderAscending;
  if (text == "desc") return store::OrderDescending;
  return std::unexpected(Errorf("invalid order value: %s", text));
}

}  // namespace

Result<std::pair<std::string, store::Order>> Sortable::Validate(std::span<const std::string_view> allowedSorts) const {
  // Returns at once on a bad direction, so the sort is then not looked at.
  HY_TRY_ASSIGN(store::Order order, orderOf(Order));
  if (std::find(allowedSorts.begin(), allowedSorts.end(), Sort) == allowedSorts.end()) {
    return std::unexpected(Errorf("invalid sort value: %s", Sort));
  }
  return std::pair{Sort, order};
}

Result<store::Order> Orderable::Validate() const { return orderOf(Order); }

// Links stand beside "cursors", not inside it, and absent ones are written as null.
std::string PagingInfo::MarshalJSON() const {
  return "{\"cursors\":{\"previous\":" + Cursors.Previous.MarshalJSON() + ",\"next\":" + Cursors.Next.MarshalJSON() +
         "},\"first\":" + Links.FirstLink.MarshalJSON() + ",\"previous\":" + Links.PreviousLink.MarshalJSON() +
         ",\"next\":" + Links.NextLink.MarshalJSON() + ",\"last\":" + Links.LastLink.MarshalJSON() + "}";
}

// A ticket's plain form: the record's type name, a line break, its JSON.
// The type name makes the contents self-describing, so a ticket of one
// record is never read as another.
Result<std::string> SecureSerializeWith(const keysmith::crypt::Encrypter& crypter, std::string_view typeName,
                                        std::string_view json) {
  // valueOf splits at the first line break, so a type name must not contain one; the JSON may.
  std::string plain = std::string(typeName) + "\n" + std::string(json);
  return crypter.EncryptBytes(std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
}

// The returned view points into plain_ and must not outlive the Decoder.
Result<std::string_view> Decoder::valueOf(std::string_view typeName) const {
  std::string_view plain = plain_;
  size_t nl = plain.find('\n');
  if (nl == std::string_view::npos || plain.substr(0, nl) != typeName) {
    return std::unexpected(Errorf("the ticket does not hold a %s", typeName));
  }
  return plain.substr(nl + 1);
}

Status SecureDeserialize(const keysmith::crypt::Decrypter& crypter, std::string_view serialized,
                         const std::function<Status(const Decoder&)>& decoder) {
  auto bytes = crypter.DecryptBytes(serialized);
  // Each decryption failure gives the same answer, without its cause.
  if (!bytes) return std::unexpected(NewApiUserError(127));
  // The Decoder lives only until this function returns, so the callback must copy what it keeps.
  Decoder d(std::string(bytes->begin(), bytes->end()));
  if (auto s = decoder(d); !s) return std::unexpected(NewApiUserErrorWithCustomMessage(127, s.error().Message()));
  return {};
}

}  // namespace halyard::api::apitypes
