// GET /__api__/v1/timezones: the geographic time zones of the host's
// database and a few well-known short names, each with its offset from UTC
// at the moment of the request. Rebuilt on every request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/router/invoker/invoker.h"
#include "util/errors.h"
#include "util/timefmt.h"

namespace halyard::api::timezones {

inline constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo";

struct TimezoneOffset {
  std::string Timezone;  // relative to the database directory, "/"-joined
  std::string Offset;    // "+05:30"
};

// Walks a zone-information directory (a copied tree in tests); zones are
// loaded by name from the system's database. now gives the moment whose
// offsets are reported.
class Locations {
 public:
  Locations(std::string dir, std::function<util::TimePoint()> now) : dir_(std::move(dir)), now_(std::move(now)) {}
  // In walk order: names in byte order, depth first; an unreadable
  // directory fails with "Unable to determine time zone location names: ...".
  [[nodiscard]] Result<std::vector<TimezoneOffset>> Find() const;

 private:
  [[nodiscard]] Status walk(const std::string& sub, util::TimePoint now, std::vector<TimezoneOffset>& out) const;
  std::string dir_;
  std::function<util::TimePoint()> now_;
};

// The zone's offset at t as "+hh:mm"; empty when the name does not load.
std::string OffsetAt(std::string_view zone, util::TimePoint t);

// Any signed-in user (22 for a service token, 24 without a user); an empty
// list is written as null.
router::invoker::LayeredEndpointFactory NewGetFactory(std::shared_ptr<const Locations> locations);

}  // namespace halyard::api::timezones
