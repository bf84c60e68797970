/*
 * Writes a report mail's send row and its recipient rows as one unit, and reads a rendering's
 * latest sends back with two queries. Writing fills a copy of the caller's record inside a
 * transaction, the send row first because its database-made GUID goes into each recipient row.
 * Reading takes the sends newest first, fetches the recipients of them all at once and joins the
 * two in memory by GUID.
 */
#include "store/email_sends.h"

#include <algorithm>
#include <map>

#include "store/errors.h"

namespace halyard::store {
namespace {

// Recipient rows per statement: two parameters each stay far below the
// parameter limits of both databases (SQLite's 32,766 above all), so a mail
// to every user of a large server is still recorded.
constexpr size_t kRecipientRowsPerStatement = 10000;

// Target of the recipient lookup in ListEmailSendsByRendering; the inserts build their arguments
// by hand.
struct recipientRow {
  GUID EmailSendGuid;
  GUID RecipientUserGuid;
  static constexpr auto Fields() {
    return std::tuple{util::Column("EmailSendGuid", &recipientRow::EmailSendGuid, "email_send_guid"),
                      util::Column("RecipientUserGuid", &recipientRow::RecipientUserGuid, "recipient_user_guid")};
  }
};

Status insertRecipients(StatementRunner& db, const GUID& send, const std::vector<GUID>& recipients) {
  HY_TRY_ASSIGN(SqlValue sendValue, ToSql(send));
  // With 25,000 recipients the batches start at 0, 10,000 and 20,000, the last holding 5,000 rows.
  // An empty list runs no statement.
  for (size_t start = 0; start < recipients.size(); start += kRecipientRowsPerStatement) {
    const size_t n = std::min(kRecipientRowsPerStatement, recipients.size() - start);
    std::string query = "INSERT INTO email_send_recipients (email_send_guid, recipient_user_guid) VALUES ";
    std::vector<SqlValue> args;
    args.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
      query += i == 0 ? "(?, ?)" : ", (?, ?)";
      HY_TRY_ASSIGN(SqlValue recipient, ToSql(recipients[start + i]));
      // Arguments follow the placeholders, send before recipient; sendValue is copied because
      // later rows need it again.
      args.push_back(sendValue);
      args.push_back(std::move(recipient));
    }
    HY_TRY(db.ExecArgs(db.Rebind(query), std::move(args)));
  }
  return Ok();
}

Status createEmailSend(StatementRunner& db, EmailSendRecord& send, const std::vector<GUID>& recipients) {
  HY_TRY(InsertReturning(db,
                         "INSERT INTO email_sends (rendering_id, sent_at, send_source, sender_user_guid, success) "
                         "VALUES (:rendering_id, :sent_at, :send_source, :sender_user_guid, :success)",
                         send));
  return insertRecipients(db, send.Guid, recipients);
}

}  // namespace

Status CreateEmailSend(Store& db, EmailSendRecord& send, const std::vector<GUID>& recipients) {
  // A failure after the insert has set Guid must leave the caller's record as it was, so only this
  // copy is filled until the work has succeeded.
  EmailSendRecord stored = send;
  auto work = [&](StatementRunner& tx) { return createEmailSend(tx, stored, recipients); };
  // An open transaction is joined, so the rows then stay or go with the caller's commit.
  Status s = db.InTransaction() ? work(db) : InNewTransaction(db, work);
  if (!s) return s;
  stored.Recipients = recipients;
  send = std::move(stored);
  return Ok();
}

Result<std::vector<EmailSendRecord>> ListEmailSendsByRendering(StatementRunner& db,
                                                               storetypes::RenderingId rendering) {
  std::vector<EmailSendRecord> sends;
  HY_TRY(db.Select(sends,
                   db.Rebind("SELECT guid, rendering_id, sent_at, send_source, sender_user_guid, success "
                             "FROM email_sends WHERE rendering_id = ? ORDER BY sent_at DESC LIMIT ?"),
                   rendering, MaxEmailSendResults));
  if (sends.empty()) return sends;
  std::vector<SqlValue> guids;
  guids.reserve(sends.size());
  for (const auto& s : sends) {
    HY_TRY_ASSIGN(SqlValue g, ToSql(s.Guid));
    guids.push_back(std::move(g));
  }
  std::vector<recipientRow> rows;
  // The LIMIT above keeps this list to 100 GUIDs at most.
  HY_TRY(db.SelectIn(rows,
                     "SELECT email_send_guid, recipient_user_guid FROM email_send_recipients "
                     "WHERE email_send_guid IN (?) ORDER BY email_send_guid, recipient_user_guid",
                     {SqlValue::List(std::move(guids))}));
  std::map<GUID, std::vector<GUID>> bySend;
  // Appending keeps the query's row order, which is what leaves each list sorted by recipient.
  for (auto& r : rows) bySend[r.EmailSendGuid].push_back(r.RecipientUserGuid);
  // Walks the sends, not the map, whose GUID order would lose newest first.
  for (auto& s : sends) {
    auto it = bySend.find(s.Guid);
    s.Recipients = it == bySend.end() ? std::vector<GUID>{} : std::move(it->second);
  }
  return sends;
}

}  // namespace halyard::store
