/*
 * Drives the subscription endpoints over their routes and checks the replies against the
 * subscription and audit tables. The helpers take the acting user first and the changed user
 * second, which lets a test mix viewers, editors and strangers freely. Counting rows by their
 * include flag shows what a reply cannot, such as an opt-out that survives beside a subscription.
 * Changes to the configuration are made before Serve.
 */
#include "api/variants/subscriptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/variants/testing/variants_fixture.h"
#include "util/fmt.h"

namespace halyard::api::variants {
namespace {

using nlohmann::json;
using router::testing::APICodeOf;
using router::testing::Reply;

class VariantSubscriptionTest : public testing::VariantRecordTest {
 protected:
  void SetUp() override {
    VariantRecordTest::SetUp();
    // Gives each user an address, so that a blank one in a listing means it was hidden.
    ASSERT_TRUE(store_->Exec("UPDATE users SET email = username || '@example.com'"));
  }
  // Puts the GUID into the JSON without escaping, which works because a GUID holds only hex digits
  // and hyphens.
  static std::string guidBody(const store::UserRecord& u) { return R"({"guid":")" + u.Guid.String() + R"("})"; }
  Reply subscribe(const store::UserRecord& as, const store::UserRecord& who, const store::Variant& v) {
    return call(as, "POST", at(v) + "/subscribers", guidBody(who));
  }
  Reply unsubscribe(const store::UserRecord& as, const store::UserRecord& who, const store::Variant& v) {
    return call(as, "POST", at(v) + "/unsubscribe", guidBody(who));
  }
  // Expects a 200, so a refused listing has to be tested with call directly.
  json listing(const store::UserRecord& as, const store::Variant& v) {
    Reply r = call(as, "GET", at(v) + "/subscribers");
    EXPECT_EQ(r.status, 200) << r.body;
    return bodyOf(r);
  }
  // Keeps the order of the reply, so comparing with a vector checks the order too.
  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const json& u : list["subscriptions"]) out.push_back(u["username"]);
    return out;
  }
  // Counts the user's rows over all variants, so a row written to the wrong variant would be
  // counted as well.
  int64_t rows(const store::UserRecord& u, bool include) {
    return count(Sprintf("SELECT COUNT(*) FROM subscription WHERE principal_id = %d AND include = %s",
                         u.PrincipalId.Int64(), include ? "true" : "false"));
  }
};

TEST_P(VariantSubscriptionTest, ASubscriberOptsOutAndBackInWithOneRowOfEach) {
  Serve();
  ASSERT_EQ(subscribe(viewer_, viewer_, public_).status, 200);
  Reply again = subscribe(viewer_, viewer_, public_);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.headers["content-type"], "text/plain; charset=utf-8");
  // The second request updated the row instead of adding one, yet both were audited.
  EXPECT_EQ(rows(viewer_, true), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'subscribe_app_variant'"), 2);
  json list = listing(viewer_, public_);
  EXPECT_EQ(names(list), std::vector<std::string>{"vic"});
  EXPECT_EQ(list["opt_out"], false);
  // Listed users carry no password and no preferences.
  EXPECT_EQ(list["subscriptions"][0]["password"], "");
  EXPECT_FALSE(list["subscriptions"][0].contains("preferences"));

  ASSERT_EQ(unsubscribe(viewer_, viewer_, public_).status, 200);
  list = listing(viewer_, public_);
  // Opting out leaves the subscription row in place, so vic is still listed while opt_out turns
  // true.
  EXPECT_EQ(names(list), std::vector<std::string>{"vic"});
  EXPECT_EQ(list["opt_out"], true);
  ASSERT_EQ(subscribe(viewer_, viewer_, public_).status, 200);
  EXPECT_EQ(listing(viewer_, public_)["opt_out"], false);
  // Subscribing again deleted the opt-out row; it did not merely outweigh it.
  EXPECT_EQ(rows(viewer_, false), 0);
}

TEST_P(VariantSubscriptionTest, OnlyEditorsChangeOtherUsersRows) {
  Serve();
  // The two POST endpoints refuse with a plain error, hence 500, while the DELETE passes on the
  // rights check's refusal as 404.
  EXPECT_EQ(subscribe(viewer_, editor_, public_).status, 500);
  EXPECT_EQ(unsubscribe(viewer_, editor_, public_).status, 500);
  EXPECT_EQ(call(viewer_, "DELETE", at(public_) + "/subscribers/" + editor_.Guid.String()).status, 404);
  // An editor's subscription of another user leaves that user's opt-out.
  ASSERT_EQ(unsubscribe(viewer_, viewer_, public_).status, 200);
  ASSERT_EQ(subscribe(editor_, viewer_, public_).status, 200);
  EXPECT_EQ(rows(viewer_, false), 1);
  EXPECT_EQ(rows(viewer_, true), 1);
  ASSERT_EQ(call(editor_, "DELETE", at(public_) + "/subscribers/" + viewer_.Guid.String()).status, 200);
  // One DELETE takes both the subscription and the opt-out that the lines above left standing.
  EXPECT_EQ(rows(viewer_, false) + rows(viewer_, true), 0);
  // Neither the viewer's refused request nor the editor's change for somebody else left a row for
  // the editor.
  EXPECT_EQ(rows(editor_, true), 0);
}

TEST_P(VariantSubscriptionTest, ACallerWithoutRightsMayOnlyWithdrawThemself) {
  Serve();
  Reply in = subscribe(stranger_, stranger_, private_);
  // Subscribing oneself still needs viewer rights on the variant, which the stranger lacks; opting
  // out below does not.
  EXPECT_EQ(in.status, 404);
  EXPECT_EQ(APICodeOf(in), 4);
  EXPECT_EQ(unsubscribe(stranger_, stranger_, private_).status, 200);
  EXPECT_EQ(rows(stranger_, false), 1);
  Reply out = call(stranger_, "DELETE", at(private_) + "/subscribers/" + stranger_.Guid.String());
  EXPECT_EQ(out.status, 200) << out.body;
  // Removing rows that are not there still succeeds and is audited.
  EXPECT_EQ(call(stranger_, "DELETE", at(private_) + "/subscribers/" + stranger_.Guid.String()).status, 200);
  // One unsubscribe and two removals share the action, which makes three, although the last
  // removal found nothing to delete.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'unsubscribe_app_variant'"), 3);
  EXPECT_EQ(rows(stranger_, false), 0);
}

// Shows that the opt-out's deletion and the new subscription stand or fall together. The opt-out
// goes first and the insert then fails, so finding it again afterwards proves the rollback.
TEST_P(VariantSubscriptionTest, AFailedSubscriptionKeepsTheCallersOptOut) {
  Serve();
  ASSERT_EQ(unsubscribe(viewer_, viewer_, public_).status, 200);
  // The database refuses every subscription row from now on.
  if (IsPostgres()) {
    // PostgreSQL needs a function behind the trigger, while SQLite can raise the error in the
    // trigger body. Both fire only for rows with include set, so the failure comes from the
    // subscription and not from an opt-out.
    ASSERT_TRUE(store_->Exec("CREATE FUNCTION refuse_subscription() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                             "'refused'; END $$ LANGUAGE plpgsql"));
    ASSERT_TRUE(store_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON subscription FOR EACH ROW WHEN (NEW.include) "
                             "EXECUTE FUNCTION refuse_subscription()"));
  } else {
    ASSERT_TRUE(store_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON subscription WHEN NEW.include BEGIN "
                             "SELECT RAISE(ABORT, 'refused'); END"));
  }
  EXPECT_EQ(subscribe(viewer_, viewer_, public_).status, 500);
  EXPECT_EQ(rows(viewer_, false), 1);
  EXPECT_EQ(rows(viewer_, true), 0);
  EXPECT_EQ(listing(viewer_, public_)["opt_out"], true);
}

TEST_P(VariantSubscriptionTest, MalformedInputIsRefusedBeforeAnyRow) {
  Serve();
  // The same malformed id gives 12 or 25 depending on the endpoint, and a malformed GUID gives 3
  // in the path but 121 in the body. An empty error field means the message is not compared.
  struct Case {
    std::string method, path, body;
    int status, code;
    std::string error;
  } cases[] = {
      {"DELETE", at(public_) + "/subscribers/xyz", "", 400, 3, "invalid GUID: xyz"},
      {"DELETE", "/abc/subscribers/" + viewer_.Guid.String(), "", 400, 12, ""},
      {"POST", "/abc/unsubscribe", guidBody(viewer_), 400, 12, ""},
      {"POST", "/abc/subscribers", guidBody(viewer_), 400, 25, ""},
      {"POST", at(public_) + "/subscribers", R"({"guid":"not-a-guid"})", 400, 121, ""},
      {"POST", at(public_) + "/unsubscribe", R"({"guid":"not-a-guid"})", 400, 121, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Reply r = call(editor_, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(APICodeOf(r), c.code);
    if (!c.error.empty()) {
      EXPECT_EQ(bodyOf(r)["error"], c.error);
    }
  }
  // Counts the whole table, so it covers all the cases above at once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM subscription"), 0);
}

TEST_P(VariantSubscriptionTest, ListingHidesAddressesAndOtherSubscribersAsConfigured) {
  cfg_->Server.HideEmailAddresses = true;
  cfg_->Authorization.ViewersCanOnlySeeThemselves = true;
  Serve();
  ASSERT_EQ(subscribe(editor_, editor_, public_).status, 200);
  ASSERT_EQ(subscribe(editor_, admin_, public_).status, 200);
  EXPECT_EQ(listing(admin_, public_)["subscriptions"][0]["email"], "eddy@example.com");
  json editors = listing(editor_, public_);
  // The editor sees both subscribers but no addresses, because only administrators are exempt from
  // hiding.
  EXPECT_EQ(names(editors), (std::vector<std::string>{"eddy", "ada"}));
  EXPECT_EQ(editors["subscriptions"][0]["email"], "");
  // Two users are subscribed, but the viewer is neither of them, so the list is empty until they
  // subscribe themself.
  EXPECT_TRUE(listing(viewer_, public_)["subscriptions"].empty());
  ASSERT_EQ(subscribe(viewer_, viewer_, public_).status, 200);
  EXPECT_EQ(names(listing(viewer_, public_)), std::vector<std::string>{"vic"});
  EXPECT_EQ(APICodeOf(call(stranger_, "GET", at(public_) + "/subscribers")), 4);
}

// Needed for the tests above to run at all, since TEST_P only defines them.
HALYARD_INSTANTIATE_BACKENDS(VariantSubscriptionTest);

}  // namespace
}  // namespace halyard::api::variants
