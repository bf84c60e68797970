// W3C Baggage: name and value pairs that travel with a Context and, in the
// "baggage" field, with propagated work (the content GUID and job id that
// session metrics read, say).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/context.h"

namespace halyard::otel::api {

inline constexpr std::string_view kBaggageField = "baggage";

using Baggage = std::map<std::string, std::string>;

// A child of ctx carrying baggage in place of what ctx carried.
Context ContextWithBaggage(const Context& ctx, Baggage baggage);
// The baggage ctx carries; empty when none.
Baggage BaggageFromContext(const Context& ctx);
// The value of one member of the baggage ctx carries.
std::optional<std::string> BaggageMember(const Context& ctx, std::string_view key);

// "key=value,..." with values percent-encoded where the format needs it.
std::string FormatBaggage(const Baggage& baggage);
// The members of a baggage field; properties after ";" are dropped. A
// malformed member (no "=", a key that is not a token, a bad escape) makes
// the whole field invalid (nullopt), as the format asks.
std::optional<Baggage> ParseBaggage(std::string_view field);

}  // namespace halyard::otel::api
