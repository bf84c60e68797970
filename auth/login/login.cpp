#include "auth/login/login.h"

#include <re2/re2.h>

#include "api/api_error.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::auth::login {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string jsonKind(const nlohmann::ordered_json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Whether path holds marker, which opens with "__" and a letter. The scan
// stops only at "__" and that letter: API paths hold "__" too, and a general
// substring search cost several times more on every request.
bool holdsMarker(std::string_view path, std::string_view marker) {
  if (path.size() < marker.size()) return false;
  const char third = marker[2];
  const size_t last = path.size() - marker.size();
  for (size_t i = 0; i <= last; ++i) {
    if (path[i] == '_' && path[i + 1] == '_' && path[i + 2] == third &&
        path.compare(i, marker.size(), marker) == 0) {
      return true;
    }
  }
  return false;
}

// Matches the whole path: the marker segment after a slash, then nothing
// or a slash and more. Every request asks, and few paths hold the marker at
// all, so a plain search settles most of them before the expression runs.
bool matchesMarker(std::string_view path, const RE2& re, std::string_view marker) {
  if (!holdsMarker(path, marker)) return false;
  return RE2::FullMatch(re2::StringPiece(path.data(), path.size()), re);
}

// The first value of the header, read in place.
std::string_view firstValue(const util::Header& h, util::HeaderName name) {
  auto values = h.Values(name);
  return values.empty() ? std::string_view() : std::string_view(values.front());
}

// A body that is not the JSON object of an attempt is the caller's mistake
// (a form post, say): a 400 that names the body wanted, never a bare 500.
Error badBody(std::string_view why) {
  return api::NewApiUserErrorWithCustomMessage(
      121, Sprintf("The login request's body must be a JSON object such as "
                   "{\"username\": \"...\", \"password\": \"...\"}: %s",
                   std::string(why)));
}

}  // namespace

Status ParseAttempt(const authcontext::Request& r, Attempt& attempt) {
  if (r.Method != "POST") return Unexpected(errors::New("unsupported method"));
  if (!r.Body) return Unexpected(badBody("missing form body"));
  auto parsed = util::ParseOrderedJSON(*r.Body);
  if (!parsed) return Unexpected(badBody("invalid character in login body: not JSON"));
  const nlohmann::ordered_json& doc = *parsed;
  if (!doc.is_object()) {
    return Unexpected(badBody(Sprintf("json: cannot unmarshal %s into Go value of type login.Attempt", jsonKind(doc))));
  }
  struct Field {
    std::string_view key;
    std::string* text;
    bool* flag;
  };
  const Field fields[] = {{"username", &attempt.Username, nullptr},
                          {"password", &attempt.Password, nullptr},
                          {"invalidate_password", nullptr, &attempt.InvalidatePassword},
                          {"challenge", &attempt.ChallengeId, nullptr},
                          {"response", &attempt.ChallengeResponse, nullptr}};
  for (const auto& [key, value] : doc.items()) {
    const Field* f = nullptr;
    for (const Field& candidate : fields) {
      if (candidate.key == key) f = &candidate;
    }
    if (!f) {
      for (const Field& candidate : fields) {
        if (equalFold(candidate.key, key)) f = &candidate;
      }
    }
    if (!f || value.is_null()) continue;
    if (f->text && value.is_string()) {
      *f->text = value.get<std::string>();
    } else if (f->flag && value.is_boolean()) {
      *f->flag = value.get<bool>();
    } else {
      return Unexpected(badBody(Sprintf("json: cannot unmarshal %s into Go struct field Attempt.%s of type %s",
                                        jsonKind(value), f->key, f->text ? "string" : "bool")));
    }
  }
  return Ok();
}

Result<std::optional<Attempt>> BasicAttempt(const authcontext::Request& r) {
  const std::string_view header = firstValue(r.Header, "Authorization");
  if (header.empty()) return std::optional<Attempt>();
  constexpr std::string_view prefix = "Basic ";
  if (header.size() < prefix.size() || !equalFold(header.substr(0, prefix.size()), prefix)) {
    return std::optional<Attempt>();
  }
  auto decoded = util::Base64Decode(header.substr(prefix.size()));
  if (!decoded) return Unexpected(errors::New("Unable to extract credentials"));
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return Unexpected(errors::New("Unable to extract credentials"));
  Attempt a;
  a.Username = decoded->substr(0, colon);
  a.Password = decoded->substr(colon + 1);
  return std::optional<Attempt>(std::move(a));
}

bool IsLoginPath(std::string_view path) {
  static const RE2 re("(.*/)__login__(/.*)?");
  return matchesMarker(path, re, "__login__");
}

bool IsLogoutPath(std::string_view path) {
  static const RE2 re("(.*/)__logout__(/.*)?");
  return matchesMarker(path, re, "__logout__");
}

bool IsCaptchaPath(std::string_view path) {
  static const RE2 re("(.*/)__captcha__(/.*)?");
  return matchesMarker(path, re, "__captcha__");
}

bool MayBeReservedPath(std::string_view path) {
  // Every marker opens with "__l" or "__c".
  for (size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] == '_' && path[i + 1] == '_' && (path[i + 2] == 'l' || path[i + 2] == 'c')) return true;
  }
  return false;
}

}  // namespace halyard::auth::login
