/*
 * Creates, reads, changes and removes the stored schedule of a variant. An endpoint's Setup loads
 * the caller, the records and the body into fields, Authorize asks the permission checker about
 * them, and Handle does the work. Create and update follow one path: prepare completes the record,
 * historyOf copies it, the store takes both in one call and the audit entry follows on success.
 * Client times are read as clock readings on the way in, and scheduleAnswer turns stored instants
 * back into such readings on the way out.
 */
#include "api/schedules/schedules.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apps/v0/record_json.h"
#include "api/schedules/validate.h"
#include "auditing/audit.h"
#include "caches/content.h"
#include "store/errors.h"
#include "store/schedules.h"
#include "store/variants.h"

namespace halyard::api::schedules {
namespace {

using auth::AuthPrivilege;
using auth::authroles::AppRole;
using store::ScheduleRecord;

ApiResult failed(Error err) { return ErrorResult(std::move(err)); }

// Takes a copy, since the transform rewrites the record in place and the caller's own keeps its
// instants. A run stored as 13:00 UTC for New York in summer goes out as 09:00:00Z.
ApiResult scheduleAnswer(ScheduleRecord s) {
  if (Status st = store::TransformScheduleServerData(s); !st) return failed(st.error());
  return JSONTextResult(apps::v0::ScheduleJSON(s));
}

// The body as a schedule record with its start and end read by their date
// and clock as written.
Status decodeClientSchedule(std::string_view text, ScheduleRecord& s) {
  // DecodeSchedule fills the whole record first; the two times are then read again from their raw
  // text and overwritten. The other order would let the plain decoding undo the clock reading.
  HY_TRY(apps::v0::DecodeSchedule(text, s));
  std::string start, end;
  HY_TRY(apicontext::DecodeStringMembers(text, {{&start, "start_time"}, {&end, "end_time"}}));
  for (auto [text, field] : {std::pair{&start, &s.StartTime}, std::pair{&end, &s.EndTime}}) {
    // An empty text keeps what DecodeSchedule left. Below, only Time is replaced, so whether the
    // field counts as valid is still DecodeSchedule's decision.
    if (text->empty()) continue;
    HY_TRY_ASSIGN(field->Time, ClientReading(*text));
  }
  return Ok();
}

// The history row of a change by user; a deletion copies no settings.
store::ScheduleHistoryRecord historyOf(const ScheduleRecord& s, const store::AppRecord& app,
                                       const store::Variant& variant, const store::UserRecord& user,
                                       const std::string& change) {
  store::ScheduleHistoryRecord h;
  // On create this is still 0, because the row has not been inserted when the history is built.
  h.ScheduleId = s.Id;
  h.AppGuid = app.Guid;
  h.VariantKey = variant.Key;
  h.UserGuid = user.Guid;
  h.ChangeType = change;
  h.ChangeTime = std::chrono::system_clock::now();
  if (change == "deleted") return h;
  // Marked as present even when empty or false, so an activate of false stays distinct from the
  // null a deletion leaves.
  h.ScheduleType = store::NewNullString(s.Type, true);
  h.ScheduleParams = store::NewNullString(s.Schedule, true);
  h.StartTime = s.StartTime;
  h.EndTime = s.EndTime;
  h.TimeZone = store::NewNullString(s.Timezone, true);
  h.Activate = store::NullBool{s.Activate, true};
  h.Email = store::NullBool{s.Email, true};
  return h;
}

// The caller and the services every schedule endpoint shares.
class scheduleEndpoint : public router::invoker::Invoker {
 public:
  explicit scheduleEndpoint(ScheduleServices services) : services_(std::move(services)) {}

 protected:
  // The body as a schedule record (121, 104).
  Status decodeBody(const Context& ctx, ScheduleRecord& into) {
    return apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view text) { return decodeClientSchedule(text, into); }, nullptr);
  }
  // The stored schedule of the path's id (12, 3, 4).
  Status loadStored(const Context& ctx) {
    HY_TRY(id_.Setup(ctx));
    HY_TRY_ASSIGN(stored_, store::GetSchedule(*services_.store, store::storetypes::ScheduleRecordId(id_.Id)));
    return Ok();
  }
  // The variant and its item (4 for either missing).
  Status loadVariant(store::storetypes::VariantId id) {
    HY_TRY_ASSIGN(variant_, store::GetVariant(*services_.store, id));
    // The item is found through the variant just loaded, so this must come second. Any failure of
    // the lookup is answered as 4.
    auto app = caches::GetAppRecord(*services_.store, variant_.AppId);
    if (!app) return Unexpected(NewApiUserError(4));
    app_ = std::move(*app);
    return Ok();
  }
  // The caller, the stored schedule, the request's logger, the body when
  // one is wanted, then the stored schedule's variant and item.
  Status setupStored(const Context& ctx, ScheduleRecord* body) {
    // The order settles which error wins: an unknown id is reported before the body is read, so a
    // bad body sent to it yields 4, not 121.
    HY_TRY(user_.Setup(ctx));
    HY_TRY(loadStored(ctx));
    HY_TRY(correlation_.Setup(ctx));
    if (body) {
      HY_TRY(decodeBody(ctx, *body));
    }
    // Taken from the stored record, not the body, whose ids Handle has yet to compare.
    return loadVariant(stored_.VariantId);
  }
  Status rights(int64_t appId, store::storetypes::VariantId variant, AuthPrivilege privilege, ApiErrorCode code) const {
    // The role found is not used further; what counts is that the check succeeded. code is for a
    // plain refusal, while the checker's error is passed on as it comes, as when another user's
    // private variant is answered with 4 and not 22.
    auto role =
        services_.pc->CheckAppPermissions(appId, variant, user_.User, user_.Role, privilege, AppRole::Editor, code);
    if (!role) return Unexpected(role.error());
    return Ok();
  }
  // The new record ready to store, its next run computed.
  Status prepare(ScheduleRecord& s) const {
    // Replaces a next_run sent by the client. Create and update both come through here, so they
    // validate alike.
    return PrepareClientSchedule(correlation_.CorrelationIDLogger, s, std::chrono::system_clock::now());
  }

  ScheduleServices services_;
  apicontext::DemandsUser user_;
  apicontext::DemandsCorrelationID correlation_;
  apicontext::DemandsTargetId id_;
  ScheduleRecord stored_;
  store::Variant variant_;
  store::AppRecord app_;
};

class createEndpoint final : public scheduleEndpoint {
 public:
  using scheduleEndpoint::scheduleEndpoint;

  Status Setup(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    HY_TRY(correlation_.Setup(ctx));
    HY_TRY(decodeBody(ctx, new_));
    HY_TRY_ASSIGN(variant_, store::GetVariant(*services_.store, new_.VariantId));
    // Authorize asks about the item and variant of the body. Without this match, rights on one
    // item could be used for a variant of another.
    if (new_.AppId != variant_.AppId) return Unexpected(NewApiUserError(72));
    if (variant_.Visibility == store::VisibilityAdhoc) return Unexpected(NewApiUserError(73));
    return loadVariant(variant_.Id);
  }
  Status Authorize() override {
    return rights(new_.AppId, new_.VariantId,
                  new_.Email ? AuthPrivilege::ChangeVariants : AuthPrivilege::ChangeVariantSchedule, 22);
  }
  ApiResult Handle() override {
    // An id sent by the client is dropped; CreateSchedule sets the new one, which the read below
    // relies on.
    new_.Id = store::storetypes::ScheduleRecordId(0);
    if (Status s = prepare(new_); !s) return failed(s.error());
    // The count answers the usual conflict early, but two requests can both see 0 here; the unique
    // constraint then decides between them.
    auto count = store::GetScheduleCount(*services_.store, app_.Id, variant_.Id);
    if (!count) return failed(count.error());
    if (*count > 0) return failed(NewApiUserError(102));
    auto history = historyOf(new_, app_, variant_, user_.User, "created");
    if (Status s = store::CreateSchedule(*services_.store, new_, history); !s) {
      // Another create for this variant got in between the count and the insert.
      if (errors::Is(s.error(), store::ErrorUniqueConstraint)) return failed(NewApiUserError(102));
      return failed(s.error());
    }
    // Read back so that the audit entry and the answer show the row as stored.
    auto saved = store::GetSchedule(*services_.store, new_.Id);
    if (!saved) return failed(saved.error());
    auditing::AuditByUser(*services_.store, user_.User, store::AuditAction::AddSchedule,
                          {{"subject", &variant_}, {"object", &*saved}}, saved->Id.Int64(), app_.Id,
                          variant_.Id.Int64(), saved->String());
    return scheduleAnswer(std::move(*saved));
  }

 private:
  ScheduleRecord new_;
};

class getEndpoint final : public scheduleEndpoint {
 public:
  using scheduleEndpoint::scheduleEndpoint;

  Status Setup(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    return loadStored(ctx);
  }
  Status Authorize() override {
    return rights(stored_.AppId, store::storetypes::VariantId(0), AuthPrivilege::ViewAppSettings, 21);
  }
  ApiResult Handle() override { return scheduleAnswer(stored_); }
};

class updateEndpoint final : public scheduleEndpoint {
 public:
  using scheduleEndpoint::scheduleEndpoint;

  Status Setup(const Context& ctx) override { return setupStored(ctx, &new_); }
  Status Authorize() override {
    // Compares with the stored flag: a schedule that already mails can be edited with
    // ChangeVariantSchedule as long as email stays true; switching it either way needs
    // ChangeVariants.
    return rights(stored_.AppId, stored_.VariantId,
                  new_.Email != stored_.Email ? AuthPrivilege::ChangeVariants : AuthPrivilege::ChangeVariantSchedule,
                  22);
  }
  ApiResult Handle() override {
    // Rights were checked against the stored ids, so the body must name the same ones before
    // anything is written. These are plain errors without an API code and come out as status 500.
    if (new_.Id != stored_.Id) return failed(errors::New("Not allowed to change schedule ID."));
    if (new_.AppId != stored_.AppId) {
      return failed(errors::New("Not allowed to change application associated with a schedule."));
    }
    if (new_.VariantId != stored_.VariantId) {
      return failed(errors::New("Not allowed to change variant associated with a schedule."));
    }
    if (Status s = prepare(new_); !s) return failed(s.error());
    auto history = historyOf(new_, app_, variant_, user_.User, "updated");
    if (Status s = store::UpdateSchedule(*services_.store, new_, history); !s) return failed(s.error());
    // Takes the record before and after the change, so stored_ must still hold the old settings
    // here.
    auditing::AuditChangeObjectByUser(*services_.store, user_.User, store::AuditAction::UpdateSchedule, stored_, new_,
                                      stored_.Id.Int64(), app_.Id, variant_.Id.Int64());
    return scheduleAnswer(new_);
  }

 private:
  ScheduleRecord new_;
};

class deleteEndpoint final : public scheduleEndpoint {
 public:
  using scheduleEndpoint::scheduleEndpoint;

  Status Setup(const Context& ctx) override { return setupStored(ctx, nullptr); }
  Status Authorize() override {
    return rights(stored_.AppId, store::storetypes::VariantId(0), AuthPrivilege::ChangeVariantSchedule, 21);
  }
  ApiResult Handle() override {
    // Built from the copy loaded in Setup, which also serves the audit entry once the row is gone.
    auto history = historyOf(stored_, app_, variant_, user_.User, "deleted");
    if (Status s = store::DeleteScheduleById(*services_.store, stored_.Id, history); !s) return failed(s.error());
    auditing::AuditByUser(*services_.store, user_.User, store::AuditAction::RemoveSchedule,
                          {{"subject", &variant_}, {"object", &stored_}}, stored_.Id.Int64(), app_.Id,
                          variant_.Id.Int64());
    // A default result with just a content type goes out as 200 with an empty body.
    ApiResult out;
    out.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return out;
  }
};

template <class E>
router::invoker::InvokerFactory factoryOf(ScheduleServices services) {
  return [services = std::move(services)] { return std::make_unique<E>(services); };
}

}  // namespace

router::invoker::InvokerFactory NewCreateFactory(ScheduleServices services) {
  return factoryOf<createEndpoint>(std::move(services));
}
router::invoker::InvokerFactory NewGetFactory(ScheduleServices services) {
  return factoryOf<getEndpoint>(std::move(services));
}
router::invoker::InvokerFactory NewUpdateFactory(ScheduleServices services) {
  return factoryOf<updateEndpoint>(std::move(services));
}
router::invoker::InvokerFactory NewDeleteFactory(ScheduleServices services) {
  return factoryOf<deleteEndpoint>(std::move(services));
}

}  // namespace halyard::api::schedules
