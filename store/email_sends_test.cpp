/*
 * Tests storing and listing of report mail sends on the backends instantiated at the end. SetUp
 * makes a rendering for each test, Send stores a record for it, and the tests compare the listing
 * and raw row counts with what was sent. They also cover batched inserts, the listing limit,
 * rollback, and which rows go when a user or the rendering is removed.
 */
#include "store/email_sends.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "store/testing/report_test_fixture.h"
#include "store/users.h"

namespace halyard::store {
namespace {

using namespace std::chrono_literals;
using testing::ValueOf;

class EmailSendsTest : public testing::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    rendering_ = MakeRendering(default_, std::chrono::system_clock::now());
  }

  // Returns the record as CreateEmailSend left it: Guid set, recipients in the order given, not
  // sorted.
  EmailSendRecord Send(TimePoint at, const std::vector<GUID>& recipients, bool success = true) {
    EmailSendRecord s;
    s.RenderingId = rendering_.Id;
    s.SentAt = at;
    s.SendSource = "scheduled";
    s.SenderUserGuid = NullGUID{owner_.Guid, true};
    s.Success = success;
    Status st = CreateEmailSend(*store_, s, recipients);
    // The message is evaluated only when the expectation fails, so error() is not called on a good
    // status.
    EXPECT_TRUE(st) << st.error().Message();
    return s;
  }
  static std::vector<GUID> Guids(size_t n) {
    std::vector<GUID> out;
    for (size_t i = 0; i < n; ++i) out.push_back(NewGUID());
    return out;
  }
  // Takes a copy, so the caller's list keeps the order it was sent in.
  static std::vector<GUID> Sorted(std::vector<GUID> g) {
    std::sort(g.begin(), g.end());
    return g;
  }

  Rendering rendering_;
};

TEST_P(EmailSendsTest, SendIsStoredWithItsRecipients) {
  // system_clock may tick finer than the microseconds PostgreSQL keeps; without the floor the
  // exact SentAt comparison below could fail.
  const auto at = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto recipients = Guids(3);
  EmailSendRecord s = Send(at, recipients, false);
  EXPECT_NE(s.Guid, GUID{});
  EXPECT_EQ(s.Recipients, recipients);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_sends"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_send_recipients"), 3);

  auto listed = ValueOf(ListEmailSendsByRendering(*store_, rendering_.Id));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Guid, s.Guid);
  EXPECT_EQ(listed[0].RenderingId, rendering_.Id);
  EXPECT_EQ(listed[0].SentAt, at);
  EXPECT_EQ(listed[0].SendSource, "scheduled");
  EXPECT_EQ(listed[0].SenderUserGuid, (NullGUID{owner_.Guid, true}));
  EXPECT_FALSE(listed[0].Success);
  EXPECT_EQ(listed[0].Recipients, Sorted(recipients));

  // A rendering without sends gives an empty list, not an error.
  EXPECT_TRUE(ValueOf(ListEmailSendsByRendering(*store_, storetypes::RenderingId(999))).empty());
}

TEST_P(EmailSendsTest, ManyRecipientsAreAllRecordedInOneSend) {
  // Makes four full batches of 10,000. A single statement would need 80,000 parameters, more than
  // either database takes.
  const auto recipients = Guids(40000);
  const auto start = std::chrono::steady_clock::now();
  EmailSendRecord s = Send(std::chrono::system_clock::now(), recipients);
  const auto took = std::chrono::steady_clock::now() - start;
  // The time is only reported; no limit is asserted, so a slow machine does not fail the test.
  RecordProperty("insert_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_send_recipients"), 40000);
  auto listed = ValueOf(ListEmailSendsByRendering(*store_, rendering_.Id));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Recipients, Sorted(recipients));
}

TEST_P(EmailSendsTest, ListingGivesTheHundredNewestWithSortedRecipients) {
  const auto base = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<EmailSendRecord> sent;
  // One second between sends leaves just one right order. Every tenth send has no recipients, so
  // the listing also meets empty lists between filled ones.
  for (int i = 0; i < 120; ++i) sent.push_back(Send(base + i * 1s, i % 10 == 0 ? std::vector<GUID>{} : Guids(3)));
  Rendering other = MakeRendering(default_, base);
  EmailSendRecord foreign;
  foreign.RenderingId = other.Id;
  // Later than base + 119 s, the newest send of the tested rendering, so this one would come first
  // if the listing ignored the rendering.
  foreign.SentAt = base + 1h;
  foreign.SendSource = "requested";
  ASSERT_TRUE(CreateEmailSend(*store_, foreign, Guids(1)));

  auto listed = ValueOf(ListEmailSendsByRendering(*store_, rendering_.Id));
  ASSERT_EQ(listed.size(), static_cast<size_t>(MaxEmailSendResults));
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(i);
    // Index 0 is sent[119] and index 99 is sent[20]; the twenty oldest are cut off.
    const EmailSendRecord& want = sent[119 - i];
    EXPECT_EQ(listed[i].Guid, want.Guid);
    EXPECT_EQ(listed[i].Recipients, Sorted(want.Recipients));
  }
}

TEST_P(EmailSendsTest, FailuresChangeNothing) {
  // A failing recipient insert takes the send row with it.
  ASSERT_TRUE(store_->Exec("ALTER TABLE email_send_recipients RENAME TO gone"));
  EmailSendRecord s;
  s.RenderingId = rendering_.Id;
  s.SendSource = "scheduled";
  // The send row goes in before the recipients, so the failure comes after a Guid was already
  // assigned; the empty Guid below shows that it stayed in the working copy.
  ASSERT_FALSE(CreateEmailSend(*store_, s, Guids(2)));
  EXPECT_EQ(s.Guid, GUID{});
  EXPECT_TRUE(s.Recipients.empty());
  // The table needs its name back before the second half can store recipients.
  ASSERT_TRUE(store_->Exec("ALTER TABLE gone RENAME TO email_send_recipients"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_sends"), 0);

  // Inside a caller's transaction the send goes with that transaction.
  Status err = InNewTransaction(*store_, [&](Store& tx) -> Status {
    EmailSendRecord t;
    t.RenderingId = rendering_.Id;
    t.SendSource = "scheduled";
    HY_TRY(CreateEmailSend(tx, t, Guids(2)));
    // The send itself succeeded by joining this transaction; the error returned here is what
    // undoes it.
    return Unexpected(errors::New("caller gives up"));
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_sends"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_send_recipients"), 0);
}

TEST_P(EmailSendsTest, SendsGoWithTheirRenderingAndOutliveTheirUsers) {
  UserRecord reader = MakeUser("reader");
  // One recipient is a real user, the other a GUID no user was made for; both are stored.
  Send(std::chrono::system_clock::now(), {reader.Guid, NewGUID()});
  ASSERT_TRUE(RemoveUserById(*store_, reader.Id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_send_recipients"), 2);

  // Removing the rendering takes the send, and with it the recipient rows that outlived the user.
  ASSERT_TRUE(RemoveRendering(*store_, rendering_.Id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_sends"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_send_recipients"), 0);
}

// TEST_P bodies run only for the parameters instantiated here.
HALYARD_INSTANTIATE_BACKENDS(EmailSendsTest);

}  // namespace
}  // namespace halyard::store
