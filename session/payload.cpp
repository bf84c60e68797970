/*
 * Reads the sealed input and the key for it, and builds the child's environment from the two.
 * readUntil does the descriptor reading, up to a byte count or the end of input. ParseInputText
 * turns the text into an InputPayload whose environment values are still sealed, and
 * ParseEnvPayload opens them with the key from ReadPayloadKey. Where key and payload share a
 * descriptor, the key has to be read first. GetEnvValue and DedupEnv work on plain NAME=value
 * lists.
 */
#include "session/payload.h"

#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <climits>
#include <set>

#include "util/secretbox.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/json.h"

namespace halyard::session {

namespace {

using ojson = nlohmann::ordered_json;

// Folds ASCII letters only. Other bytes have to be equal, so texts of different size can be
// refused at once.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member named key, matched without case; the last such member wins, as
// a later member of a decoded document replaces an earlier one.
const ojson* member(const ojson& o, std::string_view key) {
  // The result points into o, so it is valid only while the document lives.
  const ojson* found = nullptr;
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (equalFold(it.key(), key)) found = &it.value();
  }
  return found;
}

// A missing member and a null both read as an empty string; a value of another type is an error
// that names the field.
Result<std::string> stringMember(const ojson& o, std::string_view key) {
  const ojson* v = member(o, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Unexpected(Errorf("json: cannot unmarshal %s into field %s of type string", v->type_name(), key));
  return v->get<std::string>();
}

}  // namespace

Result<InputPayload> ParseInputText(std::string_view text) {
  auto fail = [](const std::string& why) { return Unexpected(Errorf("unable to parse STDIN: %s", why)); };
  // Blank input is caught before the parser runs, so it gets a message of its own.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("unexpected end of JSON input");
  auto parsed = util::ParseOrderedJSON(text);
  if (!parsed) return fail("invalid character in JSON input");
  const ojson& doc = *parsed;
  InputPayload p;
  // A null document counts as an empty payload, just as a null Environment below counts as an
  // empty list.
  if (doc.is_null()) return p;
  if (!doc.is_object()) return fail(Sprintf("json: cannot unmarshal %s into a payload object", doc.type_name()));
  auto in = stringMember(doc, "Stdin");
  if (!in) return fail(in.error().Message());
  p.Stdin = *in;
  if (const ojson* env = member(doc, "Environment"); env != nullptr && !env->is_null()) {
    if (!env->is_array()) return fail(Sprintf("json: cannot unmarshal %s into field Environment of type array", env->type_name()));
    for (const ojson& e : *env) {
      // A null entry is kept, with an empty name and value, so the list has as many entries as the
      // array.
      EnvironmentValue v;
      if (!e.is_null()) {
        if (!e.is_object()) return fail(Sprintf("json: cannot unmarshal %s into an environment value", e.type_name()));
        auto name = stringMember(e, "Name");
        if (!name) return fail(name.error().Message());
        auto value = stringMember(e, "Value");
        if (!value) return fail(value.error().Message());
        v = {*name, *value};
      }
      p.Environment.push_back(std::move(v));
    }
  }
  return p;
}

namespace {

enum class readEnd { kDone, kTimeout, kShort };

// Reads from fd into out until want bytes (0: the end of input) or the
// deadline; errors carry errno.
Result<readEnd> readUntil(int fd, std::string& out, size_t want, std::chrono::steady_clock::time_point deadline,
                          const char* name) {
  char buf[8192];
  for (;;) {
    // Tested before the poll, so there is no waiting for further input once the count is reached.
    if (want > 0 && out.size() >= want) return readEnd::kDone;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p {fd, POLLIN, 0};
    // A deadline that has passed becomes 0, which still picks up data that is already there; a
    // negative value would make poll wait without limit. The upper bound keeps the cast to int in
    // range.
    int rc = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return readEnd::kTimeout;
    // Asks for no more than is still wanted, so what follows a counted read stays in the
    // descriptor for the next reader.
    size_t room = want > 0 ? std::min(sizeof buf, want - out.size()) : sizeof buf;
    // A failed poll is treated as a failed read, so both reach the error return below with their
    // errno.
    ssize_t n = rc < 0 ? -1 : ::read(fd, buf, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(util::NewPathError("read", name, errno));
    // The same end of input is success when reading to the end, and a shortfall when a count was
    // asked for.
    if (n == 0) return want > 0 ? readEnd::kShort : readEnd::kDone;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::chrono::steady_clock::time_point after(Duration limit) {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.ns);
}

}  // namespace

Result<InputPayload> ParseInput(int fd) {
  std::string text;
  auto end = readUntil(fd, text, 0, std::chrono::steady_clock::time_point::max(), "/dev/stdin");
  if (!end) return Unexpected(Errorf("unable to read STDIN: %w", end.error()));
  return ParseInputText(text);
}

// The limit covers the whole input up to its end, not just the first byte: a writer that has sent
// everything but keeps its end open still runs into the time-out.
Result<InputPayload> WaitForStdin(int fd, Duration limit) {
  // Read here rather than on a task of its own: the helper ends right after
  // a time-out anyway, and a short session starts sooner.
  std::string text;
  auto end = readUntil(fd, text, 0, after(limit), "/dev/stdin");
  if (!end) return Unexpected(Errorf("unable to read STDIN: %w", end.error()));
  if (*end == readEnd::kTimeout) {
    return Unexpected(Errorf("child process STDIN did not arrive after %s", DurationString(limit)));
  }
  return ParseInputText(text);
}

// Tells a read error, a time-out and an early end apart. Past those checks raw holds exactly 32
// bytes, which is what the copy into the fixed-size key relies on.
Result<PayloadKey> ReadPayloadKey(int fd, Duration limit) {
  std::string raw;
  auto end = readUntil(fd, raw, 32, after(limit), "payload key descriptor");
  if (!end) return Unexpected(Errorf("unable to read the payload key: %w", end.error()));
  if (*end == readEnd::kTimeout) {
    return Unexpected(Errorf("the payload key did not arrive on fd/%d after %s", fd, DurationString(limit)));
  }
  if (*end == readEnd::kShort) {
    return Unexpected(Errorf("unable to read the payload key: fd/%d ended after %d of 32 bytes", fd, raw.size()));
  }
  PayloadKey key{};
  std::copy(raw.begin(), raw.end(), key.begin());
  sodium_memzero(raw.data(), raw.size());
  return key;
}

// A null key opens nothing. plain is written only on success, so after a false result it still has
// its old content.
bool Decrypt(const PayloadKey* key, std::string_view sealed, std::string* plain) {
  if (key == nullptr) return false;
  auto opened = util::OpenSecretBox(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()), sealed);
  if (!opened) return false;
  *plain = std::move(*opened);
  return true;
}

// Ends at the first value that does not open, without a partial result. Names are compared with
// case here, unlike the JSON keys. If one of the four names kept aside is repeated, the last value
// wins; other names are appended as they come, duplicates included.
Result<ParsedEnvironment> ParseEnvPayload(const PayloadKey* key, const std::vector<EnvironmentValue>& env) {
  ParsedEnvironment out;
  for (const EnvironmentValue& e : env) {
    std::string value;
    if (!Decrypt(key, e.Value, &value)) return Unexpected(Errorf("unable to decrypt variable %s", e.Name));
    if (e.Name == "TRACESTATE") {
      out.tracestate = std::move(value);
    } else if (e.Name == "TRACEPARENT") {
      out.traceparent = std::move(value);
    } else if (e.Name == "SESSION_TLS_KEY") {
      out.tlsKey = std::move(value);
    } else if (e.Name == "SESSION_TLS_CERT") {
      out.tlsCert = std::move(value);
    } else {
      out.environ.push_back(e.Name + "=" + value);
    }
  }
  return out;
}

// The size test makes the index of the "=" valid, and the "=" keeps PATH from matching
// "PATHEXT=x". A missing name and an empty value give the same result.
std::string GetEnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return {};
}

// Walks from the back, so the first sight of a name is its last occurrence, and then reverses the
// result. A=1, B=2, A=3 is collected as A=3, B=2 and returned as B=2, A=3.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    size_t eq = it->find('=');
    // An entry without "=" is all name, so "A" and "A=1" count as the same variable.
    std::string name = eq == std::string::npos ? *it : it->substr(0, eq);
    if (seen.insert(name).second) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

}  // namespace halyard::session
