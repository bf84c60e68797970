#include "config/kinds_enum.h"

#include <stdexcept>

#include "config/internal/kind_text.h"
#include "logger/debug/regions.h"
#include "util/fmt.h"
#include "util/utf8.h"
#include "zqlog/debug_logger.h"

namespace halyard::config {

namespace internal {

namespace {

// One rune from the front of s; an invalid sequence counts as one byte.
char32_t nextRune(std::string_view& s) {
  const util::DecodedRune d = util::DecodeRune(s);
  s.remove_prefix(d.size);
  return d.rune;
}

char32_t asciiLower(char32_t r) { return r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r; }
char32_t asciiUpper(char32_t r) { return r >= 'a' && r <= 'z' ? r - 'a' + 'A' : r; }

// Maps the runes whose case mapping is ASCII; every other byte is copied.
template <class Map>
std::string mapCase(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::string_view before = s;
    char32_t r = nextRune(s);
    char32_t m = map(r);
    if (m < 0x80) {
      out.push_back(static_cast<char>(m));
    } else {
      out.append(before.substr(0, before.size() - s.size()));
    }
  }
  return out;
}

}  // namespace

bool EqualFold(std::string_view input, std::string_view canonical) {
  while (!input.empty() && !canonical.empty()) {
    char32_t a = nextRune(input);
    char32_t b = nextRune(canonical);
    if (a == 0x212A) a = 'k';
    if (a == 0x17F) a = 's';
    if (a != b && asciiLower(a) != asciiLower(b)) return false;
  }
  return input.empty() && canonical.empty();
}

std::string ToLower(std::string_view s) {
  return mapCase(s, [](char32_t r) -> char32_t {
    if (r == 0x130) return 'i';
    if (r == 0x212A) return 'k';
    return asciiLower(r);
  });
}

std::string ToUpper(std::string_view s) {
  return mapCase(s, [](char32_t r) -> char32_t {
    if (r == 0x131) return 'I';
    if (r == 0x17F) return 'S';
    return asciiUpper(r);
  });
}

Result<std::string> MatchEnum(std::string_view value, const std::string& kindName,
                              const std::vector<std::string>& publicValues,
                              const std::vector<std::string>& internalValues) {
  for (const auto* list : {&publicValues, &internalValues}) {
    for (const std::string& v : *list) {
      if (EqualFold(value, v)) return v;
    }
  }
  if (publicValues.empty()) {
    return Unexpected(
        Errorf("invalid %s value '%s'. Allowed internal values are %v", kindName, value, internalValues));
  }
  if (!internalValues.empty() && zqlog::Enabled(logger::debug::Config)) {
    return Unexpected(Errorf("invalid %s value '%s'. Allowed values are %v, internal values are %v", kindName,
                             value, publicValues, internalValues));
  }
  return Unexpected(Errorf("invalid %s value '%s'. Allowed values are %v", kindName, value, publicValues));
}

void NotAnEnumeration(std::string_view typeName) {
  throw std::logic_error(KindName(typeName) +
                         " is not an enumeration type. Required interfaces: PublicEnumerator or InternalEnumerator.");
}

}  // namespace internal

std::string KindName(std::string_view typeName) {
  std::string name(typeName);
  size_t at = name.find("Type");
  if (at != std::string::npos) name.erase(at, 4);
  return name;
}

CookieSameSite SameSiteOptions::CookieValue() const {
  if (text_.empty()) return CookieSameSite::kDefault;
  if (text_ == "Lax") return CookieSameSite::kLax;
  if (text_ == "Strict") return CookieSameSite::kStrict;
  if (text_ == "None") return CookieSameSite::kNone;
  throw std::logic_error("invalid SameSite value " + text_);
}

AuthProvider AuthProviderFromName(std::string_view name) {
  auto canon = CaseInsensitiveValueInEnum(name, AuthProvider{});
  if (!canon) throw std::logic_error(canon.error().Message());
  return AuthProvider(std::move(*canon));
}

uint16_t TLSVersion::Version() const {
  if (text_ == "1.0") return 0x0301;
  if (text_ == "1.1") return 0x0302;
  if (text_ == "1.2") return 0x0303;
  if (text_ == "1.3") return 0x0304;
  return 0;
}

Result<SAMLNameIDFormat> NewSAMLNameIDFormat(std::string_view text) {
  auto canon = CaseInsensitiveValueInEnum(text, SAMLNameIDFormat{});
  if (canon) return SAMLNameIDFormat(std::move(*canon));
  if (text.empty()) return SAMLNameIDFormat("unspecified");
  return Unexpected(canon.error());
}

Status SAMLNameIDFormat::UnmarshalText(std::string_view text) {
  auto f = NewSAMLNameIDFormat(text);
  text_ = f ? f->text_ : std::string();
  if (!f) return Unexpected(f.error());
  return Ok();
}

std::string SAMLNameIDFormat::String() const { return internal::ToLower(text_); }

Result<SAMLSigningMethod> NewSAMLSigningMethod(std::string_view text) {
  if (text.empty()) return SAMLSigningMethod();
  auto canon = CaseInsensitiveValueInEnum(text, SAMLSigningMethod{});
  if (!canon) return Unexpected(canon.error());
  return SAMLSigningMethod(std::move(*canon));
}

Status SAMLSigningMethod::UnmarshalText(std::string_view text) {
  auto m = NewSAMLSigningMethod(text);
  text_ = m ? m->text_ : std::string();
  if (!m) return Unexpected(m.error());
  return Ok();
}

std::string SAMLSigningMethod::String() const { return internal::ToLower(text_); }

}  // namespace halyard::config
