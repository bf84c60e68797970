/*
 * Turns a Value into JSON text by handing it to the util encoder with one fixed set of options,
 * and wraps ready-made JSON text as a Value.
 */
#include "api/value_json.h"

#include "util/json.h"

namespace halyard::api {

Status AppendEncodedJSON(std::string& out, const Value& v) {
  return util::AppendValueJSON(out, v, util::JSONOptions{.escapeHTML = true, .rejectNonFinite = true,
                                                         .checkObjectJSON = true});
}

Result<std::string> EncodeJSON(const Value& v) {
  std::string out;
  // On failure the partly written text is dropped and only the error is returned.
  HY_TRY(AppendEncodedJSON(out, v));
  return out;
}

std::string QuoteJSON(std::string_view s) { return util::JSONQuote(s); }

void AppendQuotedJSON(std::string& out, std::string_view s) { util::AppendJSONString(out, s); }

namespace {
// Carries finished JSON text through a Value unchanged, which keeps its member order. The text is
// not checked here but when AppendEncodedJSON writes it, through checkObjectJSON.
class rawJSON final : public Stringer {
 public:
  explicit rawJSON(std::string json) : json_(std::move(json)) {}
  std::string String() const override { return json_; }
  std::optional<std::string> JSON() const override { return json_; }

 private:
  std::string json_;
};
}  // namespace

Value RawJSONValue(std::string json) {
  return Value(std::shared_ptr<const Stringer>(std::make_shared<rawJSON>(std::move(json))));
}

}  // namespace halyard::api
