#include "util/http_header.h"

#include <array>

namespace halyard::util {
namespace {

constexpr std::array<std::string_view, 9> hopHeaders = {
    "Connection", "Proxy-Connection", "Keep-Alive",        "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

}  // namespace

std::string_view TrimASCIISpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string CanonicalMIMEHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string value) {
  map_[CanonicalMIMEHeaderKey(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  auto& values = map_[CanonicalMIMEHeaderKey(name)];
  values.clear();
  values.push_back(std::move(value));
}

std::string Header::Get(std::string_view name) const {
  auto values = Values(name);
  return values.empty() ? std::string() : values.front();
}

std::span<const std::string> Header::Values(std::string_view name) const {
  auto it = map_.find(CanonicalMIMEHeaderKey(name));
  if (it == map_.end()) return {};
  return it->second;
}

bool Header::Has(std::string_view name) const { return map_.contains(CanonicalMIMEHeaderKey(name)); }

void Header::Del(std::string_view name) { map_.erase(CanonicalMIMEHeaderKey(name)); }

Header CopyHeaders(const Header& in) {
  Header out;
  for (const auto& [name, values] : in) {
    auto& dst = out.map()[CanonicalMIMEHeaderKey(name)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return out;
}

void RemoveHopHeaders(Header& header) {
  // Copy first: deleting a named header may delete "Connection" itself.
  std::vector<std::string> connection(header.Values("Connection").begin(), header.Values("Connection").end());
  for (const std::string& value : connection) {
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view piece = TrimASCIISpace(rest.substr(0, comma));
      if (!piece.empty()) header.Del(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (std::string_view name : hopHeaders) header.Del(name);
}

}  // namespace halyard::util
