#include "session/payload.h"

#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "util/channel.h"
#include "util/encoding.h"
#include "util/file_info.h"
#include "util/fmt.h"

namespace halyard::session {

namespace {

using ojson = nlohmann::ordered_json;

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
  const ojson* found = nullptr;
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (equalFold(it.key(), key)) found = &it.value();
  }
  return found;
}

Result<std::string> stringMember(const ojson& o, std::string_view key) {
  const ojson* v = member(o, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Unexpected(Errorf("json: cannot unmarshal %s into field %s of type string", v->type_name(), key));
  return v->get<std::string>();
}

}  // namespace

Result<InputPayload> ParseInputText(std::string_view text) {
  auto fail = [](const std::string& why) { return Unexpected(Errorf("unable to parse STDIN: %s", why)); };
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("unexpected end of JSON input");
  ojson doc = ojson::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("invalid character in JSON input");
  InputPayload p;
  if (doc.is_null()) return p;
  if (!doc.is_object()) return fail(Sprintf("json: cannot unmarshal %s into a payload object", doc.type_name()));
  auto in = stringMember(doc, "Stdin");
  if (!in) return fail(in.error().Message());
  p.Stdin = *in;
  if (const ojson* env = member(doc, "Environment"); env != nullptr && !env->is_null()) {
    if (!env->is_array()) return fail(Sprintf("json: cannot unmarshal %s into field Environment of type array", env->type_name()));
    for (const ojson& e : *env) {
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

Result<InputPayload> ParseInput(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Errorf("unable to read STDIN: %w", util::NewPathError("read", "/dev/stdin", errno)));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return ParseInputText(text);
}

Result<InputPayload> WaitForStdin(int fd, Duration limit) {
  auto result = std::make_shared<util::Channel<Result<InputPayload>>>(1);
  std::thread([fd, result] { result->TrySend(ParseInput(fd)); }).detach();
  auto got = result->ReceiveFor(limit);
  if (!got.ok()) return Unexpected(Errorf("child process STDIN did not arrive after %s", DurationString(limit)));
  return std::move(*got.value);
}

Result<PayloadKey> ReadPayloadKey(int fd, Duration limit) {
  PayloadKey key{};
  size_t have = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.ns);
  while (have < key.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p {fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return Unexpected(Errorf("the payload key did not arrive on fd/%d after %s", fd, DurationString(limit)));
    ssize_t n = rc < 0 ? -1 : ::read(fd, key.data() + have, key.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Errorf("unable to read the payload key: %w", util::NewPathError("read", Sprintf("fd/%d", fd), errno)));
    if (n == 0) return Unexpected(Errorf("unable to read the payload key: fd/%d ended after %d of 32 bytes", fd, have));
    have += static_cast<size_t>(n);
  }
  return key;
}

bool Decrypt(const PayloadKey* key, std::string_view sealed, std::string* plain) {
  if (key == nullptr) return false;
  auto raw = util::Base64Decode(sealed);
  if (!raw || raw->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  std::string out(raw->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), bytes + crypto_secretbox_NONCEBYTES,
                                 raw->size() - crypto_secretbox_NONCEBYTES, bytes, key->data()) != 0) {
    return false;
  }
  *plain = std::move(out);
  return true;
}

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

std::string GetEnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return {};
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    size_t eq = it->find('=');
    std::string name = eq == std::string::npos ? *it : it->substr(0, eq);
    if (seen.insert(name).second) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

}  // namespace halyard::session
