/*
 * Walks the zone directory for each request and writes the kept names with their offsets as a JSON
 * array. Endpoints share one const Locations; Handle calls Find, which reads the clock and passes
 * that moment down the recursive walk, where OffsetAt turns it into text. The directory supplies
 * names only, and a name that does not load as a zone is dropped silently. A directory that cannot
 * be read fails the whole request.
 */
#include "api/timezones/timezones.h"

#include <re2/re2.h>

#include <array>
#include <cctype>
#include <chrono>

#include "api/apicontext/apicontext.h"
#include "api/value_json.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/time_zone.h"

namespace halyard::api::timezones {

namespace {

// The only top-level directories walked.
constexpr std::array<std::string_view, 15> kRegionDirs = {"Africa",   "America",   "Antarctica", "Arctic",  "Asia",
                                                          "Atlantic", "Australia", "Brazil",     "Canada",  "Chile",
                                                          "Europe",   "Indian",    "Mexico",     "Pacific", "US"};
// Top-level files kept besides the single-word names.
constexpr std::array<std::string_view, 5> kIncludedFiles = {"EST", "GMT", "MST", "PRC", "UTC"};

bool contains(auto& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool excludeTimezoneFile(std::string_view name) {
  static const re2::RE2 includedFileRE("^[A-Z]{1}[a-z]+$");
  if (contains(kIncludedFiles, name)) return false;
  // One capital followed by small letters: "Japan" passes, while "NZ", "GB-Eire" and "EST5EDT" do
  // not. "EST" gets in only through the list above.
  return !re2::RE2::FullMatch(name, includedFileRE);
}

// Upper-casing leaves the first byte as it is, and it is a letter, a digit
// or "_": lower-case names, "+" and "." entries are left out.
bool startsWell(std::string_view name) {
  if (name.empty()) return false;
  // toupper and isalnum are undefined for negative values, which a plain char can hold for bytes
  // above 127.
  const unsigned char c = static_cast<unsigned char>(name[0]);
  return std::toupper(c) == c && (std::isalnum(c) || c == '_');
}

std::string joined(const std::string& sub, const std::string& name) { return sub.empty() ? name : sub + "/" + name; }

}  // namespace

std::string OffsetAt(std::string_view zone, util::TimePoint t) {
  auto tz = util::LoadTimeZone(zone);
  if (!tz) return "";
  const auto reading = util::LocalReading(t, *tz);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(reading - t.time_since_epoch()).count();
  // The sign comes off before dividing, so that it is printed once: -12600 s gives 210 minutes and
  // "-03:30", where dividing the signed value would put a minus on the minutes too. Leftover
  // seconds are dropped.
  const int64_t minutes = (seconds < 0 ? -seconds : seconds) / 60;
  return Sprintf("%c%02d:%02d", seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

Status Locations::walk(const std::string& sub, util::TimePoint now, std::vector<TimezoneOffset>& out) const {
  HY_TRY_ASSIGN(std::vector<util::FileInfo> entries, util::ReadDir(sub.empty() ? dir_ : dir_ + "/" + sub));
  for (const util::FileInfo& e : entries) {
    const std::string& name = e.name;
    if (!startsWell(name)) continue;
    if (e.IsDir()) {
      // Applies at the top only: "Etc" is skipped there, but "America/Argentina" is entered
      // because its parent was accepted.
      if (sub.empty() && !contains(kRegionDirs, name)) continue;
      // A failure in any subdirectory ends the walk, and Find then returns no partial list.
      HY_TRY(walk(joined(sub, name), now, out));
      continue;
    }
    // Below a region the pattern does not apply, so names with hyphens or underscores such as
    // "New_York" are kept.
    if (sub.empty() && excludeTimezoneFile(name)) continue;
    std::string zone = joined(sub, name);
    std::string offset = OffsetAt(zone, now);
    if (offset.empty()) continue;
    out.push_back({std::move(zone), std::move(offset)});
  }
  return {};
}

Result<std::vector<TimezoneOffset>> Locations::Find() const {
  std::vector<TimezoneOffset> out;
  // The clock is read once, so all offsets belong to the same moment even if a zone changes its
  // clocks during the walk.
  if (Status s = walk("", now_(), out); !s) {
    return std::unexpected(Errorf("Unable to determine time zone location names: %w", s.error()));
  }
  return out;
}

namespace {

class getEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit getEndpoint(std::shared_ptr<const Locations> locations) : locations_(std::move(locations)) {}

  Status CheckUser(const Context& ctx) override { return caller_.Setup(ctx); }

  ApiResult Handle() override {
    ApiResult r;
    auto zones = locations_->Find();
    if (!zones) {
      r.Err = zones.error();
      return r;
    }
    if (zones->empty()) {
      r.Json = RawJSONValue("null");
      return r;
    }
    std::string out = "[";
    for (const TimezoneOffset& z : *zones) {
      // The size is 1 while only the opening bracket is there, so the first zone gets no comma.
      if (out.size() > 1) out += ',';
      out += "{\"timezone\":" + util::JSONQuote(z.Timezone) + ",\"offset\":" + util::JSONQuote(z.Offset) + "}";
    }
    out += ']';
    r.Json = RawJSONValue(std::move(out));
    return r;
  }

 private:
  std::shared_ptr<const Locations> locations_;
  apicontext::DemandsUser caller_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewGetFactory(std::shared_ptr<const Locations> locations) {
  // The captured pointer keeps Locations alive as long as the factory, and each endpoint holds its
  // own share.
  return [locations]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<getEndpoint>(locations);
  };
}

}  // namespace halyard::api::timezones
