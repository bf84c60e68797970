// The record of report mails: one row per send of a rendering, when and why
// it went and whether it succeeded, and its recipients' user GUIDs. A send
// goes with its rendering; recipients are kept without a key on users.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "store/guid.h"
#include "store/null_types.h"
#include "store/storetypes/ids.h"
#include "store/store.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

// The most sends ListEmailSendsByRendering gives.
inline constexpr int64_t MaxEmailSendResults = 100;

// What triggered a send, as the mailer names it.
using EmailSendSource = std::string;

struct EmailSendRecord {
  GUID Guid;
  storetypes::RenderingId RenderingId;
  TimePoint SentAt{};
  EmailSendSource SendSource;
  NullGUID SenderUserGuid;
  bool Success = false;
  // Kept in email_send_recipients; in GUID order when listed.
  std::vector<GUID> Recipients;

  static constexpr auto Fields() {
    using R = EmailSendRecord;
    return std::tuple{util::Column("Guid", &R::Guid, "guid", "guid"),
                      util::Column("RenderingId", &R::RenderingId, "rendering_id", "rendering_id"),
                      util::Column("SentAt", &R::SentAt, "sent_at", "sent_at"),
                      util::Column("SendSource", &R::SendSource, "send_source", "send_source"),
                      util::Column("SenderUserGuid", &R::SenderUserGuid, "sender_user_guid", "sender_user_guid"),
                      util::Column("Success", &R::Success, "success", "success"),
                      util::Field("Recipients", &R::Recipients, "recipients")};
  }
};

// Stores the send (its Guid set by the database) and its recipients, all or
// nothing: in the caller's transaction when one is open, else in one of its
// own. On success the record's Recipients is recipients.
[[nodiscard]] Status CreateEmailSend(Store& db, EmailSendRecord& send, const std::vector<GUID>& recipients);

// The rendering's newest MaxEmailSendResults sends, newest first, each with
// its recipients in GUID order (an empty list, never none, without any).
[[nodiscard]] Result<std::vector<EmailSendRecord>> ListEmailSendsByRendering(StatementRunner& db,
                                                                             storetypes::RenderingId rendering);

}  // namespace halyard::store
