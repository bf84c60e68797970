#include "job/session/payload.h"

#include <sodium.h>

#include "keysmith/crypt/crypter.h"
#include "otel/api/tracer.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/secretbox.h"

namespace halyard::job::session {

std::string InputPayload::JSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (Environment) {
    o["Environment"] = nlohmann::ordered_json::array();
    for (const launcher::EnvironmentValue& e : *Environment) {
      o["Environment"].push_back(nlohmann::ordered_json{{"name", e.Name}, {"value", e.Value}});
    }
  } else {
    o["Environment"] = nullptr;
  }
  o["Stdin"] = Stdin;
  return util::MarshalJSON(o);
}

Result<std::shared_ptr<DefaultEncrypter>> NewEncrypter(std::string_view key) {
  if (key.size() != crypto_secretbox_KEYBYTES) {
    return Unexpected(Errorf("the session payload key must be %d bytes, not %d", crypto_secretbox_KEYBYTES, key.size()));
  }
  if (sodium_init() < 0) return Unexpected(errors::New("unable to initialise libsodium"));
  auto e = std::shared_ptr<DefaultEncrypter>(new DefaultEncrypter());
  e->key_ = std::string(key);
  return e;
}

Result<std::string> DefaultEncrypter::Encrypt(std::string_view text) const { return util::SealSecretBox(key_, text); }

Result<std::string> DefaultEncrypter::Decrypt(std::string_view sealed) const {
  auto plain = util::OpenSecretBox(key_, sealed);
  if (!plain) return Unexpected(errors::New("unable to decrypt session value"));
  return *plain;
}

Status halyardSessionAddEnv(const Encrypter& encrypter, InputPayload& payload, const std::string& name,
                            std::string_view value) {
  auto sealed = encrypter.Encrypt(value);
  if (!sealed) return Unexpected(Errorf("unable to add to the runtime environment: %s", name));
  if (!payload.Environment) payload.Environment.emplace();
  payload.Environment->push_back({name, std::move(*sealed)});
  return Ok();
}

namespace {

const std::shared_ptr<otel::api::Tracer>& tracer() {
  static const auto t = otel::api::GetTracer("halyard/job/session");
  return t;
}

// Ends span with st recorded on it when it failed; returns st.
Status endSpan(otel::api::Span& span, Status st) {
  if (!st) {
    span.RecordError(st.error());
    span.SetStatus(otel::api::StatusCode::Error, st.error().Message());
  }
  span.End();
  return st;
}

}  // namespace

Status HalyardSessionAdd(const Context& ctx, const Encrypter& encrypter, InputPayload& payload,
                         const std::vector<std::pair<std::string, std::string>>& variables) {
  otel::api::SpanStartOptions opts;
  opts.attributes = {otel::api::Int64Attr("variable.count", static_cast<int64_t>(variables.size()))};
  auto [spanCtx, span] = tracer()->Start(ctx, "session.payload.env.add", opts);
  for (const auto& [name, value] : variables) {
    if (Status st = halyardSessionAddEnv(encrypter, payload, name, value); !st) return endSpan(*span, st);
  }
  return endSpan(*span, Ok());
}

Status HalyardSessionAddFromEncrypted(const Context& ctx, const Encrypter& encrypter, InputPayload& payload,
                                      const keysmith::crypt::Decrypter& decrypter,
                                      const std::map<std::string, std::string>& variables) {
  otel::api::SpanStartOptions opts;
  opts.attributes = {otel::api::Int64Attr("variable.count", static_cast<int64_t>(variables.size()))};
  auto [spanCtx, span] = tracer()->Start(ctx, "session.payload.env.decrypt", opts);
  for (const auto& [name, value] : variables) {
    auto plain = decrypter.Decrypt(value);
    if (!plain) {
      return endSpan(*span, Unexpected(Errorf("unable to decrypt environment variable: %s: %w", name, plain.error())));
    }
    if (Status st = halyardSessionAddEnv(encrypter, payload, name, *plain); !st) return endSpan(*span, st);
  }
  return endSpan(*span, Ok());
}

}  // namespace halyard::job::session
