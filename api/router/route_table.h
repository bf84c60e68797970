// The REST API's whole surface as data: every route's group, method, path
// pattern, kind, wrappers, start-up switch and endpoint. setupRoutes walks it
// once; nothing else lists routes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace halyard::api::router {

enum class RouteGroup : uint8_t {
  kLegacy,        // /__api__, errors 19 hidden as 4
  kVersioned,     // /__api__/v1
  kExperimental,  // /__api__/v1/experimental
};

// How a route runs: the contract of its endpoint, whether the XSRF flag is
// tested, and which caching headers it sends.
enum class RouteKind : uint8_t {
  kPlain,                // addRoute: Invoker, XSRF tested
  kLayered,              // addLayeredRoute: LayeredEndpoint, XSRF tested
  kForgeable,            // addForgeableRoute: Invoker
  kForgeableLayered,     // addForgeableLayeredRoute: LayeredEndpoint
  kForgeableRaw,         // addForgeableRawRoute: RawInvoker, no-cache first
  kForgeableAuthCached,  // addForgeableAuthCachedRoute: Invoker, private caching
};

enum class WrapperKind : uint8_t {
  kNone,
  kDeprecated,              // arg: the replacement, empty for "n/a"
  kRestrictedPasswordOnly,  // refuses the PasswordOnly providers
  kRestrictedKeyAndToken,   // refuses API keys and publisher tokens
  kWebSudo,                 // a recent login, when the provider's mode is on
  kScope,                   // arg: the service-token scope (AllowScope)
  kLayeredAdapter,          // a LayeredEndpoint run through an Invoker kind
};

struct RouteWrapper {
  WrapperKind kind = WrapperKind::kNone;
  std::string_view arg;
};

struct RouteRow {
  RouteGroup group;
  std::string_view method;
  std::string_view path;  // relative to the group's prefix
  RouteKind kind;
  // Outermost first; unused slots are kNone.
  RouteWrapper wrappers[2];
  // The boolean setting that must be true at start-up, or empty.
  std::string_view presentWhen;
  std::string_view package;
  std::string_view endpoint;  // the innermost endpoint type
};

// All 228 rows: versioned, experimental, then legacy.
std::span<const RouteRow> RouteTable();

// The prefix of a group: "/__api__", "/__api__/v1" or "/__api__/v1/experimental".
std::string_view GroupPrefix(RouteGroup g);
std::string_view GroupName(RouteGroup g);
std::string_view KindName(RouteKind k);

// Whether a route of this kind tests the XSRF flag. Legacy layered routes
// become plain ones and are tested too.
bool TestsXSRF(RouteKind k);

}  // namespace halyard::api::router
