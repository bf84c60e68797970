/*
 * Writes a bundle as JSON by appending its fields in a fixed order to one string. Strings go
 * through util::JSONQuote, while null, booleans, the size and the metadata object are appended as
 * finished JSON text, so a helper's result must not be quoted again.
 */
#include "api/bundles/v1/bundle_dto.h"

#include <map>

#include "config/configuration.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace halyard::api::bundles::v1 {
namespace {

// A valid but empty string is written as an empty JSON text; only an invalid one becomes null.
std::string nullText(const store::NullString& s) { return s.Valid ? util::JSONQuote(s.String) : "null"; }

std::string nullBool(const store::NullBool& b) { return b.Valid ? (b.Bool ? "true" : "false") : "null"; }

// The six known names under their API keys, every other stored name under
// its own (replacing a known key of the same name), in byte order.
std::string metadataJSON(const std::map<std::string, std::string>& stored) {
  static const std::pair<const char*, const char*> kKnown[] = {
      {"BundleSource", "source"},           {"BundleSourceRepo", "source_repo"},
      {"BundleSourceBranch", "source_branch"}, {"BundleSourceCommit", "source_commit"},
      {"BundleArchiveMD5", "archive_md5"},  {"BundleArchiveSHA1", "archive_sha1"},
  };
  // Holds finished JSON values by output key; the map gives the byte order and lets a later write
  // replace an earlier one.
  std::map<std::string, std::string> out;
  for (const auto& [name, key] : kKnown) {
    auto it = stored.find(name);
    // A known name that was not stored still gets its key, with null.
    out[key] = it == stored.end() ? "null" : util::JSONQuote(it->second);
  }
  for (const auto& [name, value] : stored) {
    bool known = false;
    for (const auto& k : kKnown) known = known || name == k.first;
    // Runs after the known names, so a stored "source" wins: BundleSource=git with source=x gives
    // "source":"x".
    if (!known) out[name] = util::JSONQuote(value);
  }
  std::string json = "{";
  for (const auto& [key, value] : out) {
    // A length of 1 means only the brace is there, so the first pair gets no comma.
    if (json.size() > 1) json += ',';
    json += util::JSONQuote(key) + ":" + value;
  }
  return json + "}";
}

}  // namespace

std::string BundleOutputJSON(const ::halyard::bundles::ExtendedBundle& e) {
  const store::BundleRecord& b = e.Bundle;
  // With no configuration loaded, containerization counts as off.
  auto cfg = config::Config();
  const bool containers = cfg && cfg->EarlyAccess.Containerization;
  std::string json = "{\"id\":" + util::JSONQuote(std::to_string(b.Id.Int64()));
  json += ",\"content_guid\":" + util::JSONQuote(e.AppGUID.String());
  json += ",\"created_time\":" + util::JSONQuote(util::FormatTime(b.CreatedTime, util::kRFC3339, true));
  // A GUID that is set but nil is also written as null.
  const bool env = b.EnvironmentGuid.Valid && !b.EnvironmentGuid.GUID.IsNil();
  json += ",\"environment_guid\":" + (env ? util::JSONQuote(b.EnvironmentGuid.GUID.String()) : std::string("null"));
  json += ",\"cluster_name\":" + nullText(b.ClusterName);
  json += ",\"image_name\":" + nullText(b.ImageName);
  if (containers) json += ",\"is_container\":" + nullBool(b.IsContainer);
  json += ",\"r_version\":" + nullText(b.RVersion);
  json += ",\"py_version\":" + nullText(b.PyVersion);
  json += ",\"scrivel_version\":" + nullText(b.ScrivelVersion);
  json += std::string(",\"active\":") + (e.Active ? "true" : "false");
  json += std::string(",\"previewable\":") + (e.Previewable ? "true" : "false");
  json += ",\"size\":" + std::to_string(e.Size.Valid ? e.Size.Int64 : 0);
  json += ",\"metadata\":" + metadataJSON(e.Metadata) + "}";
  return json;
}

}  // namespace halyard::api::bundles::v1
