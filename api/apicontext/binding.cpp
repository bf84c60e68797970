/*
 * Turns a request's JSON body or query text into checked values, refusing bad input before the
 * caller's data changes. A body is read whole under a size limit, cut to its first JSON value,
 * parsed, compared with its checksum and only then handed to the caller's decoder. The functions
 * in internal serve the header's query binding: tag text gives the parameter name and bounds,
 * queryValue fetches the text, and a decoder for the field's kind and width converts it. They
 * share no state; failures travel back as error values.
 */
#include "api/apicontext/binding.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <openssl/evp.h>

#include "api/apicontext/apicontext.h"
#include "util/encoding.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apicontext {
namespace {

// Where the first JSON value in text ends (after leading white space), or
// npos when it does not end; the value's validity is checked by the parser.
size_t firstValueEnd(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return std::string_view::npos;
  char c = text[i];
  if (c == '{' || c == '[') {
    // Braces and brackets share one counter, so a mismatched pair such as {] still ends here and
    // is left to the parser. Those inside strings don't count: {"a":"}"} x gives 9.
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
      char ch = text[i];
      if (inString) {
        if (ch == '\\') {
          // Steps over the escaped character, so \" does not close the string.
          ++i;
        } else if (ch == '"') {
          inString = false;
        }
      } else if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A number or literal has no closing mark, so it runs to the next delimiter or the end of the
  // text: "12 34" gives 2.
  size_t end = text.find_first_of(" \t\r\n{}[],\"", i);
  return end == std::string_view::npos ? text.size() : end;
}

Error parseError(std::string_view why) {
  return NewApiUserErrorWithCustomMessage(121, Sprintf("The request JSON cannot be parsed: %s", why));
}

// Encodes the raw digest bytes, not their hexadecimal form.
std::string md5Base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return util::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Error syntaxError(std::string_view text, std::string_view type) {
  if (text.empty()) return errors::New("unexpected end of JSON input");
  return Errorf("cannot unmarshal %q into %s", text, type);
}

// A JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, integral
// when it has neither fraction nor exponent.
bool jsonNumber(std::string_view s, bool integral) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  // Nothing may follow a leading zero but a fraction or exponent: "01" stops at index 1 and fails
  // below.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  } else {
    return false;
  }
  if (i == s.size()) return true;
  // Refuses on form, not value: 1e3 is whole but still not integral here.
  if (integral) return false;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

}  // namespace

Status JsonContentWithCheck(const Context& ctx, const JSONDecodeFn& decode,
                            const std::set<std::string, std::less<>>* knownMembers) {
  auto body = RequestBody(ctx);
  if (!body) return std::unexpected(body.error());
  std::string data;
  if (*body) {
    char buf[64 * 1024];
    while (true) {
      io::IOResult r = (*body)->Read(buf);
      // The bytes are kept before the error is looked at, because a read may deliver its last
      // bytes together with the end of input.
      data.append(buf, r.n);
      // Tested after every read, so data never outgrows the limit by more than one buffer. A body
      // of exactly the limit passes.
      if (static_cast<int64_t>(data.size()) > kMaxJSONBodyBytes) {
        return std::unexpected(parseError(Sprintf("the body is larger than %d bytes", kMaxJSONBodyBytes)));
      }
      if (r.err) {
        if (errors::Is(*r.err, io::ErrEOF)) break;
        return std::unexpected(parseError(r.err->Message()));
      }
      if (r.n == 0) break;
    }
  }
  // Compared below with the MD5 of the whole body, including whatever follows the first value;
  // without a checksum the comparison is skipped.
  std::string checksum = RequestContentChecksum(ctx).value_or("");

  size_t end = firstValueEnd(data);
  if (end == std::string_view::npos) return std::unexpected(parseError("unexpected end of JSON input"));
  // A view into data, which must stay unchanged until decode returns. Text after the first value
  // is ignored.
  std::string_view value = std::string_view(data).substr(0, end);
  auto parsed = util::ParseJSON(value);
  if (!parsed) return std::unexpected(parseError(parsed.error().Message()));
  // Only the outermost object's member names are checked; nested objects are not, and a value of
  // another kind goes on to decode.
  if (knownMembers && parsed->is_object()) {
    for (const auto& [name, _] : parsed->items()) {
      if (!knownMembers->contains(name)) return std::unexpected(parseError(Sprintf("json: unknown field %q", name)));
    }
  }
  // The checksum is compared before decoding so that a body that fails it
  // leaves the destination untouched.
  if (!checksum.empty() && md5Base64(data) != checksum) return std::unexpected(NewApiUserError(104));
  if (auto s = decode(value); !s) return std::unexpected(parseError(s.error().Message()));
  return {};
}

Status DecodeStringMembers(std::string_view json, std::initializer_list<StringMember> members) {
  auto parsed = util::ParseJSON(json);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(errors::New("json: the body is not an object"));
  // All kinds are checked before anything is written, so a failure leaves every field as it was.
  for (const StringMember& m : members) {
    auto it = parsed->find(std::string(m.name));
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(Errorf("json: %s must be a string", m.name));
  }
  for (const StringMember& m : members) {
    auto it = parsed->find(std::string(m.name));
    *m.field = it == parsed->end() || it->is_null() ? std::string() : it->get<std::string>();
  }
  return {};
}

namespace internal {

// Walks key:"value" pairs from the left and returns a view into tags. With param:"limit" min:"1"
// and key min, the first pair is dropped up to its closing quote, then 1 is returned. A malformed
// pair ends the search, even if the key comes later. A value can't contain a quote, as there are
// no escapes.
std::optional<std::string_view> lookupTag(std::string_view tags, std::string_view key) {
  while (!tags.empty()) {
    size_t start = tags.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    tags.remove_prefix(start);
    size_t colon = tags.find(':');
    if (colon == std::string_view::npos || colon + 1 >= tags.size() || tags[colon + 1] != '"') break;
    std::string_view name = tags.substr(0, colon);
    size_t close = tags.find('"', colon + 2);
    if (close == std::string_view::npos) break;
    std::string_view value = tags.substr(colon + 2, close - colon - 2);
    if (name == key) return value;
    tags.remove_prefix(close + 1);
  }
  return std::nullopt;
}

Status decodeBool(std::string_view text, bool& out) {
  if (text == "true" || text == "false") {
    out = text == "true";
    return {};
  }
  return std::unexpected(syntaxError(text, "bool"));
}

Status decodeSigned(std::string_view text, int bits, int64_t& out) {
  std::string type = "int" + std::to_string(bits);
  // Once this passes, the text is digits with an optional minus, so from_chars consumes it all and
  // p needs no check.
  if (!jsonNumber(text, true)) return std::unexpected(syntaxError(text, type));
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // For 8 bits hi is 127 and the lowest value -128. The 64-bit limit is taken directly because the
  // shift formula would overflow.
  int64_t hi = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  if (ec != std::errc() || v > hi || v < -hi - 1) return std::unexpected(syntaxError(text, type));
  out = v;
  return {};
}

Status decodeUnsigned(std::string_view text, int bits, uint64_t& out) {
  std::string type = "uint" + std::to_string(bits);
  // front() relies on jsonNumber having refused empty text. Even -0 is refused.
  if (!jsonNumber(text, true) || text.front() == '-') return std::unexpected(syntaxError(text, type));
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // 16 bits give 65535; shifting by 64 would be undefined, hence the separate case.
  uint64_t hi = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (ec != std::errc() || v > hi) return std::unexpected(syntaxError(text, type));
  out = v;
  return {};
}

Status decodeFloat(std::string_view text, int bits, double& out) {
  std::string type = "float" + std::to_string(bits);
  if (!jsonNumber(text, false)) return std::unexpected(syntaxError(text, type));
  // strtod needs terminated text, which a view doesn't promise, so it gets a copy.
  double v = std::strtod(std::string(text).c_str(), nullptr);
  // 1e999 becomes infinity and is refused; 1e39 fits a double but not a 32-bit float, so it is
  // refused before decodeInto narrows it.
  if (!std::isfinite(v) || (bits == 32 && std::abs(v) > std::numeric_limits<float>::max())) {
    return std::unexpected(syntaxError(text, type));
  }
  out = v;
  return {};
}

Result<int64_t> parseBound(std::string_view text, int bits) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  int64_t hi = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  // Without jsonNumber, the end pointer must be checked here: "5x" is refused, while "007" is
  // accepted as 7.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > hi || v < -hi - 1) {
    return std::unexpected(Errorf("strconv.ParseInt: parsing %q: invalid syntax", text));
  }
  return v;
}

// extract uses serverError when the record's tags or types are wrong or the query map can't be
// loaded, and userError when the request's value is.
Error serverError(std::string message) { return NewServerErrorFromString(std::move(message)); }
Error userError(std::string message) { return NewApiUserErrorWithCustomMessage(25, std::move(message)); }

Result<std::optional<std::string>> queryValue(const Context& ctx, std::string_view name) {
  auto vals = QueryValues(ctx);
  if (!vals) return std::unexpected(vals.error());
  auto it = vals->find(std::string(name));
  // A name with an empty list counts as absent, which lets the default apply. Of repeated values
  // the first wins.
  if (it == vals->end() || it->second.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second.front());
}

}  // namespace internal
}  // namespace halyard::api::apicontext
