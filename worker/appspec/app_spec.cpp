/*
 * Gives app specs their identity: equality, a text hash and an in-memory hash, plus the log fields
 * and breadcrumbs drawn from them. The text hash writes the fields to ordered JSON and digests
 * that, with the routing fields first and the AppSpec fields after them. The in-memory hash covers
 * a few routing fields and leaves the rest to equality. A new AppSpec or scheduler field has to be
 * added by hand to both its JSON and its tie, or the hash and equality will disagree about it.
 */
#include "worker/appspec/app_spec.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <tuple>

#include "store/bundle_record.h"
#include "store/variants.h"
#include "util/encoding.h"
#include "util/nlohmann_json.h"

namespace halyard::worker::appspec {
namespace {

using apptypes::AppMode;
using Json = nlohmann::ordered_json;

// The sql kind of optional boolean: an object, set or not.
Json sqlNullBool(const store::NullBool& b) { return Json{{"Bool", b.Bool}, {"Valid", b.Valid}}; }
// The plain kind: the value, or null when unset.
Json nullBool(const store::NullBool& b) { return b.Valid ? Json(b.Bool) : Json(nullptr); }

// Keys are dumped in the order they are assigned, because Json is the ordered kind. Moving,
// renaming or adding a line therefore changes the hash of every spec.
void routingJson(Json& j, const RoutingAppSpec& s) {
  j["Id"] = s.Id;
  j["BundleId"] = s.BundleId.Int64();
  j["VariantId"] = s.VariantId.Int64();
  j["VariantKey"] = s.VariantKey.String();
  j["RenderingId"] = s.RenderingId.Int64();
  j["ContentRunAs"] = s.ContentRunAs;
  j["EffectiveRunAs"] = s.EffectiveRunAs;
  j["RunningAsCurrentUser"] = s.RunningAsCurrentUser;
  j["Mode"] = s.Mode.Number();
  j["AppDir"] = s.AppDir;
  j["IsSite"] = s.IsSite;
  j["HasParameters"] = s.HasParameters;
  j["ConfigureParameters"] = s.ConfigureParameters;
  j["UniqueAppInstanceID"] = s.UniqueAppInstanceID;
  j["AppGUID"] = s.AppGUID;
  j["EnvironmentGuid"] = s.EnvironmentGuid;
  j["ClusterName"] = s.ClusterName;
  j["ImageName"] = s.ImageName;
  j["IsContainer"] = s.IsContainer;
  j["ServiceAccountName"] = s.ServiceAccountName;
  j["RVersion"] = s.RVersion;
  j["PyVersion"] = s.PyVersion;
  j["ScrivelVersion"] = s.ScrivelVersion;
  // Unset stays distinct from false through the Valid member. MetricsCollectionEnabled below does
  // the same with null, so the two forms are not interchangeable without changing hashes.
  j["REnvironmentManagement"] = sqlNullBool(s.REnvironmentManagement);
  j["PyEnvironmentManagement"] = sqlNullBool(s.PyEnvironmentManagement);
  j["EnvironmentJson"] = s.EnvironmentJson;
  j["MetricsCollectionEnabled"] = nullBool(s.MetricsCollectionEnabled);
  j["TraceCollectionEnabled"] = s.TraceCollectionEnabled;
}

// Lists the same fields as schedTie; keep the two in step. Durations are written as bare tick
// counts and memory sizes as plain numbers.
Json schedJson(const config::SchedulerConfig& c) {
  Json j = Json::object();
  j["MaxProcesses"] = c.MaxProcesses;
  j["MinProcesses"] = c.MinProcesses;
  j["MaxConnsPerProcess"] = c.MaxConnsPerProcess;
  j["LoadFactor"] = c.LoadFactor;
  j["InitTimeout"] = c.InitTimeout.chrono().count();
  j["IdleTimeout"] = c.IdleTimeout.chrono().count();
  j["TerminationTimeout"] = c.TerminationTimeout.chrono().count();
  j["MinProcessesLimit"] = c.MinProcessesLimit;
  j["MaxProcessesLimit"] = c.MaxProcessesLimit;
  j["ConnectionTimeout"] = c.ConnectionTimeout.chrono().count();
  j["ReadTimeout"] = c.ReadTimeout.chrono().count();
  j["MemoryRequest"] = c.MemoryRequest.Get();
  j["MemoryLimit"] = c.MemoryLimit.Get();
  j["CPURequest"] = c.CPURequest;
  j["CPULimit"] = c.CPULimit;
  j["MaxMemoryRequest"] = c.MaxMemoryRequest.Get();
  j["MaxMemoryLimit"] = c.MaxMemoryLimit.Get();
  j["MaxCPURequest"] = c.MaxCPURequest;
  j["MaxCPULimit"] = c.MaxCPULimit;
  j["AMDGPULimit"] = c.AMDGPULimit;
  j["MaxAMDGPULimit"] = c.MaxAMDGPULimit;
  j["NvidiaGPULimit"] = c.NvidiaGPULimit;
  j["MaxNvidiaGPULimit"] = c.MaxNvidiaGPULimit;
  return j;
}

std::string hashOf(const Json& j) {
  std::string text;
  try {
    // dump() throws when a string is not valid UTF-8.
    text = j.dump();
  } catch (const Json::exception&) {
    // An encoding failure hashes empty input, as the value has no other form.
    text.clear();
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The 20 digest bytes are 160 bits, and base32 carries 5 bits a character, which gives exactly
  // 32 characters with no padding.
  std::string out = util::Base32Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  // The unsigned char parameter matters, as std::tolower is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The tuple holds references into its argument, so it must not outlive the config; the one use
// compares two of them within a single expression.
auto schedTie(const config::SchedulerConfig& c) {
  return std::tie(c.MaxProcesses, c.MinProcesses, c.MaxConnsPerProcess, c.LoadFactor, c.InitTimeout, c.IdleTimeout,
                  c.TerminationTimeout, c.MinProcessesLimit, c.MaxProcessesLimit, c.ConnectionTimeout, c.ReadTimeout,
                  c.MemoryRequest, c.MemoryLimit, c.CPURequest, c.CPULimit, c.MaxMemoryRequest, c.MaxMemoryLimit,
                  c.MaxCPURequest, c.MaxCPULimit, c.AMDGPULimit, c.MaxAMDGPULimit, c.NvidiaGPULimit,
                  c.MaxNvidiaGPULimit);
}

// SchedOpts is absent because operator== compares it through schedTie. MetricsCollectionEnabled
// here is the AppSpec copy; the routing copy is compared with the routing part.
auto ownTie(const AppSpec& s) {
  return std::tie(s.ShortName, s.Prefix, s.ProcessLogEnabled, s.AccessType, s.AuthRole, s.OwnerPrincipalId, s.Locked,
                  s.LockedMessage, s.SkipAuth, s.Preview, s.BuildStatus, s.MetricsCollectionEnabled);
}

}  // namespace

bool RoutingAppSpec::isParameterConfigurationApp() const {
  // All three are needed: an XdmStatic item with parameters but without ConfigureParameters
  // remains a plain static report.
  return Mode == AppMode::XdmStatic && HasParameters && ConfigureParameters;
}

// The mode itself is not changed, so a parameter configuration item answers true here, to
// IsWorkerApp() and to IsStaticReport() alike.
bool RoutingAppSpec::IsBriscaApp() const { return Mode.IsBriscaApp() || isParameterConfigurationApp(); }
bool RoutingAppSpec::IsAPIApp() const { return Mode.IsAPIApp(); }
bool RoutingAppSpec::IsPythonAPI() const { return Mode.IsPythonAPI(); }
bool RoutingAppSpec::IsPythonApp() const { return Mode.IsPythonApp(); }
bool RoutingAppSpec::IsPyBriscaApp() const { return Mode.IsPyBriscaApp(); }
bool RoutingAppSpec::IsPipewrightAPI() const { return Mode.IsPipewrightAPI(); }
bool RoutingAppSpec::IsTensorFlowModelAPI() const { return Mode.IsTensorFlowModelAPI(); }
bool RoutingAppSpec::IsStaticReport() const { return Mode.IsStaticReport(); }
bool RoutingAppSpec::IsStaticContent() const { return Mode.IsStaticContent(); }
bool RoutingAppSpec::IsProxiedContent() const { return Mode.IsProxiedContent(); }
bool RoutingAppSpec::IsWorkerApp() const { return Mode.IsWorkerApp() || isParameterConfigurationApp(); }

// Not virtual: called through a RoutingAppSpec reference, this hashes only the routing part, even
// of a full AppSpec.
Result<std::string> RoutingAppSpec::Hash() const {
  Json j = Json::object();
  routingJson(j, *this);
  return hashOf(j);
}

zqlog::Fields RoutingAppSpec::ServiceAccountLogFields() const {
  return zqlog::Fields{{"content_id", Id}, {"content_guid", AppGUID}, {"service_account", ServiceAccountName}};
}

Result<std::string> AppSpec::Hash() const {
  Json j = Json::object();
  routingJson(j, *this);
  j["ShortName"] = ShortName;
  j["Prefix"] = Prefix;
  j["ProcessLogEnabled"] = ProcessLogEnabled;
  j["SchedOpts"] = schedJson(SchedOpts);
  j["AccessType"] = AccessType;
  // Enums go in as numbers, so renumbering their values changes the hash.
  j["AuthRole"] = static_cast<int>(AuthRole);
  j["OwnerPrincipalId"] = OwnerPrincipalId.Int64();
  j["Locked"] = Locked;
  j["LockedMessage"] = LockedMessage;
  j["SkipAuth"] = SkipAuth;
  j["Preview"] = Preview;
  j["BuildStatus"] = static_cast<int64_t>(BuildStatus);
  // The outer copy hides the routing one: one key, in the outer place.
  j.erase("MetricsCollectionEnabled");
  // Assigning to a key that exists would keep its old position among the routing fields; after the
  // erase it is appended behind BuildStatus.
  j["MetricsCollectionEnabled"] = nullBool(MetricsCollectionEnabled);
  return hashOf(j);
}

Status AppSpec::SetupTargetBundleAndVariant(const store::BundleRecord& bundle, const store::Variant* variant) {
  // Without a variant, the earlier VariantId and VariantKey are kept rather than cleared. The
  // fields set here are part of the routing key, so a spec has to be aimed before it is used as
  // one.
  if (variant != nullptr) {
    VariantId = variant->Id;
    VariantKey = variant->Key;
  }
  BundleId = bundle.Id;
  AppDir = bundle.DirPath();
  return Ok();
}

bool operator==(const AppSpec& a, const AppSpec& b) {
  // Routing() picks the base's defaulted comparison; a plain a == b would call this function
  // again.
  return a.Routing() == b.Routing() && ownTie(a) == ownTie(b) && schedTie(a.SchedOpts) == schedTie(b.SchedOpts);
}

zqlog::Fields LogFields(const RoutingAppSpec& spec) {
  zqlog::Fields f;
  // The GUID follows the id: with Id 0 it is left out even when it is filled in.
  if (spec.Id != 0) {
    f["content_id"] = spec.Id;
    f["content_guid"] = spec.AppGUID;
  }
  if (spec.BundleId.Int64() != 0) f["bundle_id"] = spec.BundleId.Int64();
  if (spec.VariantId.Int64() != 0) {
    f["variant_id"] = spec.VariantId.Int64();
    f["variant_key"] = spec.VariantKey.String();
  }
  if (spec.Mode.Number() != 0) f["mode"] = apptypes::AppModeToString(spec.Mode);
  return f;
}

Breadcrumbs NewBreadcrumbsFromRoutingAppSpec(const RoutingAppSpec& spec, store::storetypes::JobKey jobKey) {
  return NewBreadcrumbsFromFields(spec.AppGUID, spec.Id, spec.BundleId, spec.VariantId, std::move(jobKey));
}

Breadcrumbs NewBreadcrumbsFromAppSpec(const AppSpec& spec, store::storetypes::JobKey jobKey) {
  return NewBreadcrumbsFromRoutingAppSpec(spec, std::move(jobKey));
}

}  // namespace halyard::worker::appspec

// The registry hashes the spec on every request: the long texts (the
// environment's JSON, the directory, the GUID that the id already stands
// for) cost far more than they separate, so specs that differ only there
// share a bucket and equality tells them apart. The instance and run-as
// texts stay in, as one item can have many pools that differ by them.
std::size_t std::hash<halyard::worker::appspec::RoutingAppSpec>::operator()(
    const halyard::worker::appspec::RoutingAppSpec& s) const noexcept {
  // Any subset of the compared fields is valid here, since equal specs then still hash alike.
  // Leaving a field out costs only extra collisions.
  std::size_t h = 0;
  // Each step depends on the value so far, so the order counts: bundle 1 with variant 2 is mixed
  // differently from bundle 2 with variant 1.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  // Yields 0 to 3, which fits in two bits: set and true is 3, set and false is 2.
  auto nb = [](const halyard::store::NullBool& b) { return static_cast<std::size_t>(b.Valid) * 2 + b.Bool; };
  std::hash<int64_t> hi;
  mix(hi(s.Id));
  mix(hi(s.BundleId.Int64()));
  mix(hi(s.VariantId.Int64()));
  mix(hi(s.RenderingId.Int64()));
  mix(hi(s.Mode.Number()));
  std::hash<std::string> hs;
  mix(hs(s.UniqueAppInstanceID));
  mix(hs(s.EffectiveRunAs));
  // Plain booleans take bits 0 to 5, and the optional ones two bits each from 6, 8 and 10, so none
  // overlap. A container with Python management set to true gives 16 + (3 << 8) = 784. A further
  // flag would start at bit 12.
  const std::size_t flags = static_cast<std::size_t>(s.RunningAsCurrentUser) | s.IsSite << 1 | s.HasParameters << 2 |
                            s.ConfigureParameters << 3 | s.IsContainer << 4 | s.TraceCollectionEnabled << 5 |
                            nb(s.REnvironmentManagement) << 6 | nb(s.PyEnvironmentManagement) << 8 |
                            nb(s.MetricsCollectionEnabled) << 10;
  mix(flags);
  return h;
}
