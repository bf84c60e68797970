// The senders' view of a message: the wire text and the envelope addresses.
#include "mailsender/internal/text.h"
#include "mailsender/message.h"
#include "util/fmt.h"

namespace halyard::mailsender {

std::vector<Address> FilterValidRecipients(const std::vector<Address>& addresses) {
  std::vector<Address> out;
  for (const auto& a : addresses) {
    if (!a.Address.empty()) out.push_back(a);
  }
  return out;
}

std::vector<std::string> AddressesToHeaderValues(const std::vector<Address>& addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) {
    out.push_back(a.Name.empty() ? "<" + a.Address + ">" : internal::FormatNameAddr(a.Name, a.Address));
  }
  return out;
}

std::string messageToReader(const ParsedMessage& parsed, bool excludeBcc) {
  std::string out;
  for (const auto& [name, values] : parsed.header) {
    if (excludeBcc && name == "Bcc") continue;
    for (const auto& v : values) out += internal::FoldHeaderLine(name, v);
  }
  out += "\r\n";
  out += parsed.body;
  return out;
}

Result<std::vector<std::string>> getAddr(const ParsedMessage& parsed, const std::string& name) {
  std::vector<std::string> out;
  auto it = parsed.header.find(name);
  if (it == parsed.header.end()) return out;
  for (const auto& v : it->second) {
    auto list = internal::ParseAddressList(v);
    if (!list) return Unexpected(Errorf("unable to parse mail header field %s: %w", name, list.error()));
    out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

Result<std::vector<std::string>> extractAddresses(const ParsedMessage& parsed) {
  std::vector<std::string> out;
  for (const char* name : {"To", "Cc", "Bcc"}) {
    HY_TRY_ASSIGN(auto list, getAddr(parsed, name));
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

}  // namespace halyard::mailsender
