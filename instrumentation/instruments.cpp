/*
 * Turns a request and its environment into what the Hub records: one resource hit per instrument
 * call, or the start and end of an interactive session. Both paths read the request through
 * GatherFacts, so the same null rules hold for path, query, user agent and Sec-Fetch values. A
 * resource hit is built and sent on within the call. A session instrument copies its facts when
 * created and passes them on at RecordStart, so token headers must be merged before that, and
 * RecordEnd uses what RecordStart kept.
 */
#include "instrumentation/instruments.h"

#include <chrono>
#include <string>

#include "logger/debug/regions.h"
#include "zqlog/debug_logger.h"

namespace halyard::instrumentation {
namespace {

// The first value of name, valid when not empty, copied once into out.
void setPresent(store::NullString& out, const util::Header& header, util::HeaderName name) {
  // Without a usable value out stays as it was. Later values are not looked at, so a header whose
  // first value is empty counts as missing even if a second one has text.
  auto values = header.Values(name);
  if (values.empty() || values.front().empty()) return;
  out.String = values.front();
  out.Valid = true;
}

// A null user becomes a null GUID, which makes the record anonymous. The caller decides who counts
// as a user by the accessor it reads from.
store::NullGUID userGuid(const store::UserRecord* user) {
  return user ? store::NullGUIDFromGUID(user->Guid) : store::NullGUID{};
}

// Zero stands for "no id": 12 becomes {12, true}, 0 becomes {0, false}.
store::NullInt64 nonZero(int64_t v) { return store::NullInt64{v, v != 0}; }

// The content's GUID from its text. A thread mostly serves the same
// content request after request, so it keeps the last text it read.
store::GUID appGuidOf(const std::string& text) {
  thread_local std::string lastText;
  // Text and GUID start as a matching pair, so the comparison below also holds on a thread's first
  // call. Being per thread, the pair needs no lock.
  thread_local store::GUID lastGuid = store::GUIDFromStringOrNil(lastText);
  if (text != lastText) {
    lastGuid = store::GUIDFromStringOrNil(text);
    lastText = text;
  }
  return lastGuid;
}

// The three hit methods all go through record and differ in two arguments: xdm picks the document
// form, and a non-null blocking picks the form that must not wait. The members are not changed
// after construction.
class resourceInstrument final : public services::content::ondisk::ResourceInstrument {
 public:
  resourceInstrument(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<Hub> hub)
      : logger_(std::move(logger)),
        debug_(zqlog::NewDebugLogger(logger::debug::Instrumentation)),
        hub_(std::move(hub)) {}

  Status Hit(const services::RequestEnv& env, const http::Request& r) override {
    return record(env, r, false, nullptr);
  }

  Status HitNoWait(const services::RequestEnv& env, const http::Request& r, const RunBlocking& blocking) override {
    return record(env, r, false, &blocking);
  }

  Status XDMHit(const services::RequestEnv& env, const http::Request& r) override {
    return record(env, r, true, nullptr);
  }

 private:
  // The two hit kinds differ in their log texts and in the variant fields
  // only rendered documents have. With blocking, nothing here waits.
  Status record(const services::RequestEnv& env, const http::Request& r, bool xdm, const RunBlocking* blocking) {
    // env.AppSpec must be set for every recorded request.
    const worker::AppSpec& spec = *env.AppSpec;
    RequestFacts facts = GatherFacts(spec, r);
    // A path outside the prefix or a missing user agent costs a debug message and a null field;
    // the hit is still recorded.
    if (!facts.Path.Valid) {
      debug_->Debugf(xdm ? "Unable to record path: Unable to find app prefix %s within request path %s"
                         : "Unable to record path: app prefix %s missing within request path %s",
                     spec.Prefix, r.URL.Path);
    }
    if (!facts.UserAgent.Valid) {
      debug_->Debugf(xdm ? "Unable to record user agent: Unable to find `User-Agent` header on request to %s"
                         : "Unable to record user agent: `User-Agent` header missing on request to %s",
                     r.URL.Path);
    }
    VisitedHit visited;
    store::ResourceHitRecord& hit = visited.Hit;
    // User() leaves out unconfirmed users, unlike the accessor the session factory reads.
    hit.UserGuid = userGuid(env.User());
    hit.AppId = spec.Id;
    hit.HitTime = std::chrono::system_clock::now();
    hit.AppGuid = appGuidOf(spec.AppGUID);
    // Plain hits leave these three fields at their null defaults.
    if (xdm) {
      hit.VariantId = store::NullVariantId{spec.VariantId, spec.VariantId.Int64() != 0};
      hit.VariantKey = store::NullVariantKey{spec.VariantKey, !spec.VariantKey.empty()};
      hit.RenderingId = nonZero(spec.RenderingId.Int64());
    }
    hit.BundleId = nonZero(spec.BundleId.Int64());
    // The facts are moved out from here on, so the checks that read them have to come earlier.
    hit.Path = std::move(facts.Path);
    hit.Query = std::move(facts.Query);
    hit.UserAgent = std::move(facts.UserAgent);
    hit.DataVersion = 3;
    visited.SecFetchDest = std::move(facts.SecFetchDest);
    visited.SecFetchSite = std::move(facts.SecFetchSite);
    // The waiting form hands the hub's status to the caller. The other form returns success even
    // if the hit was handed to blocking and is not queued yet.
    if (!blocking) return hub_->ResourceHit(std::move(visited));
    hub_->ResourceHit(std::move(visited), *blocking);
    return {};
  }

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::shared_ptr<Hub> hub_;
};

// Lets the owner of a session make the same calls whether or not the session is recorded.
class nopSessionInstrument final : public BriscaSessionInstrument {
 public:
  void RecordStart() override {}
  void RecordEnd() override {}
  void SetHeadersFromToken(const util::Header&) override {}
};

// One per SockJS session, used by that session's tasks only.
class briscaSessionInstrument final : public BriscaSessionInstrument {
 public:
  briscaSessionInstrument(std::shared_ptr<Hub> hub, int64_t appId, store::GUID appGuid, store::NullGUID user,
                          RequestFacts facts)
      : hub_(std::move(hub)), appId_(appId), appGuid_(appGuid), user_(user), facts_(std::move(facts)) {}

  // Reads facts_ as they are now; headers merged later do not reach the hub. A second start would
  // replace the usage that RecordEnd closes.
  void RecordStart() override { usage_ = hub_->AppSessionStarted(user_, appId_, appGuid_, facts_); }

  void RecordEnd() override {
    if (usage_) hub_->AppSessionEnded(*usage_);
  }

  // Fills gaps and never overwrites: with "same-origin" from the request and "cross-site" from the
  // token, "same-origin" stays.
  void SetHeadersFromToken(const util::Header& header) override {
    if (!facts_.SecFetchDest.Valid) setPresent(facts_.SecFetchDest, header, "Sec-Fetch-Dest");
    if (!facts_.SecFetchSite.Valid) setPresent(facts_.SecFetchSite, header, "Sec-Fetch-Site");
  }

 private:
  std::shared_ptr<Hub> hub_;
  int64_t appId_;
  store::GUID appGuid_;
  store::NullGUID user_;
  RequestFacts facts_;
  // Empty until RecordStart, which is how RecordEnd knows there is nothing to end.
  std::optional<store::BriscaAppUsage> usage_;
};

}  // namespace

RequestFacts GatherFacts(const worker::AppSpec& spec, const http::Request& r) {
  RequestFacts f;
  const std::string& path = r.URL.Path;
  // With prefix "/content/x", the path "/content/x/index.html" is kept as "/index.html".
  if (path.starts_with(spec.Prefix)) f.Path = store::NewNullString(path.substr(spec.Prefix.size()), true);
  if (!r.URL.RawQuery.empty()) f.Query = store::NullString{r.URL.RawQuery, true};
  setPresent(f.UserAgent, r.Header, "User-Agent");
  setPresent(f.SecFetchDest, r.Header, "Sec-Fetch-Dest");
  setPresent(f.SecFetchSite, r.Header, "Sec-Fetch-Site");
  return f;
}

std::shared_ptr<services::content::ondisk::ResourceInstrument> NewResourceInstrument(
    std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<Hub> hub) {
  return std::make_shared<resourceInstrument>(std::move(logger), std::move(hub));
}

std::unique_ptr<BriscaSessionInstrument> SessionInstrumentFactory::Create(const services::RequestEnv& env,
                                                                          const http::Request& r) const {
  const worker::AppSpec& spec = *env.AppSpec;
  if (spec.ConfigureParameters) return std::make_unique<nopSessionInstrument>();
  // Id, GUID, user and facts are all taken now, so the instrument can outlive the request and its
  // environment.
  return std::make_unique<briscaSessionInstrument>(hub_, spec.Id, store::GUIDFromStringOrNil(spec.AppGUID),
                                                   userGuid(env.UserAllowUnconfirmed()), GatherFacts(spec, r));
}

}  // namespace halyard::instrumentation
