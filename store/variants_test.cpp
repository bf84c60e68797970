/*
 * Checks the variant operations against real databases, and the visibility and name rules without
 * one. The database tests share a fixture that supplies a store, an owner, an item and its default
 * variant, which is why expected lists and counts include one variant more than a test makes
 * itself. They mostly write through one function and read back through another, so that the stored
 * row is compared and not the record in memory. Failures are told apart by their API error number.
 */
#include "store/variants.h"

#include <gtest/gtest.h>

#include "store/feature_usage.h"
#include "store/subscriptions.h"
#include "store/testing/report_test_fixture.h"
#include "store/variant_store.h"

namespace halyard::store {
namespace {

using namespace std::chrono_literals;
using testing::ApiCode;
using testing::ValueOf;
using testing::ReportTest;

class VariantsTest : public ReportTest {
 protected:
  // A time of TimePoint{} means that the feature was not marked yet. A failed read returns the
  // same value but also reports a test failure.
  TimePoint FeatureLastUsed() {
    auto f = GetFeatureUsage(*store_, "parameterized_prosedown_variants");
    EXPECT_TRUE(f);
    return f ? f->LastUsedTime : TimePoint{};
  }
  // Works for tables with a variant_id column; schedule_history is counted by key instead.
  int64_t Rows(const std::string& table, const Variant& v) {
    return Count("SELECT COUNT(*) FROM " + table + " WHERE variant_id = " + v.Id.String());
  }
};

TEST_P(VariantsTest, CreationDrawsAKeyAndMarksOnlyExtraVariants) {
  EXPECT_EQ(default_.Key.String().size(), 8u);
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(default_.Key.String()[0])));
  EXPECT_GT(default_.Id.Int64(), 0);
  // Must be checked before the extra variant is made, which sets the mark.
  EXPECT_EQ(FeatureLastUsed(), TimePoint{});

  Variant extra = MakeVariant(app_.Id, "extra");
  EXPECT_NE(extra.Key, default_.Key);
  EXPECT_NE(FeatureLastUsed(), TimePoint{});

  auto byKey = GetAppVariantByKey(*store_, extra.Key);
  // The first test is for the query's success, the second for a row; the missing key below
  // succeeds without one.
  ASSERT_TRUE(byKey && *byKey);
  EXPECT_EQ((*byKey)->Id, extra.Id);
  EXPECT_EQ((*byKey)->Name, "extra");
  auto missing = GetAppVariantByKey(*store_, storetypes::VariantKey("nokey123"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(ApiCode(GetVariant(*store_, storetypes::VariantId(999))), 4);
  EXPECT_EQ(ValueOf(GetAppDefaultVariant(*store_, app_.Id)).Id, default_.Id);
  EXPECT_EQ(ApiCode(GetAppDefaultVariant(*store_, app_.Id + 100)), 4);
  // A key can be used once only.
  auto dup = store_->Exec(store_->Rebind("UPDATE variants SET key = ? WHERE id = ?"), default_.Key, extra.Id);
  EXPECT_FALSE(dup);
}

TEST_P(VariantsTest, UpdateNeverWritesAppKeyOrVisibility) {
  Variant v = MakeVariant(app_.Id, "extra", false, VisibilityPrivate);
  AppRecord other = MakeApp(owner_.PrincipalId, "other");
  Variant changed = v;
  changed.AppId = other.Id;
  changed.Key = storetypes::VariantKey("zzzzzzzz");
  changed.Visibility = VisibilityAdhoc;
  // Quotes, wildcards, comment dashes and a non-ASCII letter come back unchanged only if the name
  // is bound as a value and not pasted into the statement.
  changed.Name = "it's 100%_\"done\" -- é";
  changed.EmailAll = true;
  ASSERT_TRUE(UpdateVariant(*store_, changed));
  Variant got = ValueOf(GetVariant(*store_, v.Id));
  EXPECT_EQ(got.AppId, app_.Id);
  EXPECT_EQ(got.Key, v.Key);
  EXPECT_EQ(got.Visibility, VisibilityPrivate);
  EXPECT_EQ(got.Name, "it's 100%_\"done\" -- é");
  EXPECT_TRUE(got.EmailAll);
  changed.Id = storetypes::VariantId(999);
  EXPECT_EQ(ApiCode(UpdateVariant(*store_, changed)), 18);
}

TEST_P(VariantsTest, DeleteTakesEverythingOfTheVariantAndNothingElse) {
  Variant a = MakeVariant(app_.Id, "a");
  Variant b = MakeVariant(app_.Id, "b");
  // Both variants get the same set of rows, so b shows whether a delete reaches too far. The loop
  // makes no history row itself, yet one is expected for each variant; it comes from the fixture's
  // helpers.
  for (const Variant* v : {&a, &b}) {
    MakeSchedule(*v, std::chrono::system_clock::now());
    MakeRendering(*v, std::chrono::system_clock::now());
    SubscriptionRecord s;
    s.AppId = app_.Id;
    s.VariantId = v->Id;
    s.PrincipalId = owner_.PrincipalId;
    s.Include = true;
    ASSERT_TRUE(CreateSubscription(*store_, s));
  }
  auto counts = [&](const Variant& v) {
    // In order: schedules, renderings, subscriptions, history. The history count uses the key kept
    // in the record, so it still works once the variants row is gone.
    return std::vector<int64_t>{Rows("schedule", v), Rows("renderings", v), Rows("subscription", v),
                                Count("SELECT COUNT(*) FROM schedule_history WHERE variant_key = '" + v.Key.String() +
                                      "'")};
  };
  EXPECT_EQ(ApiCode(DeleteVariant(*store_, storetypes::VariantId(999))), 17);
  EXPECT_EQ(counts(a), (std::vector<int64_t>{1, 1, 1, 1}));
  ASSERT_TRUE(DeleteVariant(*store_, a.Id));
  EXPECT_EQ(counts(a), (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(counts(b), (std::vector<int64_t>{1, 1, 1, 1}));
  EXPECT_EQ(ApiCode(GetVariant(*store_, a.Id)), 4);
}

TEST_P(VariantsTest, ListingsByUserAgeAndIds) {
  UserRecord other = MakeUser("other");
  Variant mine = MakeVariant(app_.Id, "mine", false, VisibilityPrivate);
  Variant theirs = MakeVariant(app_.Id, "theirs", false, VisibilityPrivate, other.Id);
  Variant adhoc = MakeVariant(app_.Id, "adhoc", false, VisibilityAdhoc);
  // Compares names as a set, because the listings promise no order.
  auto names = [](const Result<std::vector<Variant>>& r) {
    std::set<std::string> out;
    if (r) {
      for (const auto& v : *r) out.insert(v.Name);
    }
    return out;
  };
  EXPECT_EQ(names(ListAppVariantsForUser(*store_, app_.Id, owner_.Id)), (std::set<std::string>{"default", "mine"}));
  EXPECT_EQ(names(ListAppVariantsForUser(*store_, app_.Id, other.Id)), (std::set<std::string>{"default", "theirs"}));
  // The default variant and the three made above.
  EXPECT_EQ(names(ListAppVariants(*store_, app_.Id)).size(), 4u);
  EXPECT_EQ(names(ListAllVariants(*store_)).size(), 4u);
  EXPECT_EQ(names(ListVariantsByIds(*store_, {mine.Id, adhoc.Id})), (std::set<std::string>{"mine", "adhoc"}));
  EXPECT_TRUE(ValueOf(ListVariantsByIds(*store_, {})).empty());
  std::vector<storetypes::VariantId> many;
  // These ids lie above those given out so far, and the last is then replaced by a real one.
  // Finding just "mine" shows that a list of 70000 is read to its very end.
  for (int64_t i = 1; i <= 70000; i++) many.emplace_back(adhoc.Id.Int64() + i);
  many.back() = mine.Id;
  EXPECT_EQ(names(ListVariantsByIds(*store_, many)), (std::set<std::string>{"mine"})) << "past the bounds on parameters";

  // Ad-hoc variants by age, against the database's clock.
  Variant old = MakeVariant(app_.Id, "old", false, VisibilityAdhoc);
  // At 120 s old the variant is past the limit of 60 s but not that of an hour. "adhoc", made
  // moments ago, is too young for both.
  old.CreatedTime = std::chrono::system_clock::now() - 120s;
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE variants SET created_time = ? WHERE id = ?"), old.CreatedTime,
                           old.Id));
  EXPECT_EQ(names(ListOldAdhocAppVariants(*store_, 60s)), (std::set<std::string>{"old"}));
  EXPECT_EQ(names(ListOldAdhocAppVariants(*store_, 1h)), (std::set<std::string>{}));
}

TEST_P(VariantsTest, ActivationPointsTheVariantAtTheRendering) {
  Rendering r = MakeRendering(default_, std::chrono::system_clock::now() - 1h, 42);
  ASSERT_TRUE(ActivateRendering(*store_, r));
  Variant got = ValueOf(GetVariant(*store_, default_.Id));
  EXPECT_EQ(got.ActiveRenderingId, (NullInt64{r.Id.Int64(), true}));
  EXPECT_EQ(got.ActiveRenderingBundleId, (NullInt64{42, true}));
  EXPECT_EQ(got.RenderDuration, (NullInt64{1500, true}));
  EXPECT_TRUE(got.RenderTime.Valid);
  // Compared in microseconds because a database may keep less than the clock gives; PostgreSQL
  // timestamps stop at that precision.
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(got.RenderTime.Time),
            std::chrono::floor<std::chrono::microseconds>(r.RenderTime));
  // Changes only the target, so the error can come from nothing but the missing variant.
  r.VariantId = storetypes::VariantId(999);
  EXPECT_EQ(ApiCode(ActivateRendering(*store_, r)), 18);
}

// Consumers that take the variant interface reach the same rows.
TEST_P(VariantsTest, InterfaceWorksOnTheStore) {
  // Made over the fixture's own store, so the free functions can check what the interface wrote.
  auto variants = NewVariantStore(store_);
  Variant v;
  v.AppId = app_.Id;
  v.Name = "through the interface";
  v.OwnerId = owner_.Id;
  ASSERT_TRUE(variants->CreateVariant(v));
  EXPECT_EQ(ValueOf(GetVariant(*store_, v.Id)).Name, "through the interface");
  EXPECT_EQ(ValueOf(variants->ListAppVariants(app_.Id)).size(), 2u);
  ASSERT_TRUE(variants->DeleteVariant(v.Id));
  EXPECT_EQ(ApiCode(variants->GetVariant(v.Id)), 4);
}

// TEST_P only defines a pattern; the tests above run once they are instantiated, here for the
// backends.
HALYARD_INSTANTIATE_BACKENDS(VariantsTest);

TEST(Visibility, JsonAndTextForms) {
  struct Case {
    std::string json;
    int64_t want;
    std::string err;
  };
  std::vector<Case> cases = {
      {"null", 1, ""},
      {"not json", 1, ""},
      {"1.9", 1, ""},
      {"0", 0, ""},
      {"2", 2, ""},
      {"-1", 5, "Value -1.000000 can't be decoded to Visibility"},
      {"3", 5, "Value 3.000000 can't be decoded to Visibility"},
      {R"("AD-HOC")", 2, ""},
      {R"("Private")", 1, ""},
      {R"("secret")", 0, "String secret can't be decoded to Visibility"},
      {"true", 5, "Type bool can't be decoded to Visibility"},
      {"[]", 5, "Type  can't be decoded to Visibility"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Starts at 5, outside the valid range, so that an untouched value can be told from a decoded
    // one. Cases that want 5 must fail without writing; "secret" wants 0 because a failed name
    // does write.
    Visibility v(5);
    Status s = v.UnmarshalJSON(c.json);
    EXPECT_EQ(s ? std::string() : s.error().Message(), c.err);
    EXPECT_EQ(v.Int64(), c.want);
  }
  EXPECT_EQ(VisibilityAdhoc.MarshalJSON(), R"("ad-hoc")");
  EXPECT_EQ(VisibilityPublic.String(), "public");
  EXPECT_EQ(ValueOf(NewVisibility("PUBLIC")), VisibilityPublic);
}

TEST(VariantRules, NamesAndImmutableFields) {
  struct Case {
    std::string name;
    bool isDefault, want;
  };
  // The two long names sit on either side of the limit, 50 accepted and 51 refused. "Default"
  // appears twice to show that the flag alone decides.
  std::vector<Case> cases = {{"Quarterly", false, true}, {" lead", false, false}, {"trail ", false, false},
                             {"", false, false},         {std::string(50, 'x'), false, true},
                             {std::string(51, 'x'), false, false}, {"Default", false, false}, {"Default", true, true}};
  for (const auto& c : cases) EXPECT_EQ(IsNameValid(c.name, c.isDefault), c.want) << "'" << c.name << "'";

  Variant a;
  a.CreatedTime = TimePoint(std::chrono::seconds(1000));
  a.RenderTime = NewNullTime(TimePoint(std::chrono::seconds(2000)), true);
  Variant b = a;
  // The name and the mail flags may change freely. The times move to 1000.9 and 2000.5, which
  // still floor to 1000 and 2000, so no change is reported.
  b.Name = "other";
  b.EmailAll = b.EmailViewers = b.EmailCollaborators = true;
  b.CreatedTime += 900ms;
  b.RenderTime.Time += 500ms;
  EXPECT_FALSE(a.ImmutableFieldsChanged(b));
  // Brings the creation time to exactly 1001 s, the next whole second.
  b.CreatedTime += 100ms;
  EXPECT_TRUE(a.ImmutableFieldsChanged(b));
  Variant c = a;
  // The time itself stays equal, so the difference in Valid must be enough.
  c.RenderTime.Valid = false;
  EXPECT_TRUE(a.ImmutableFieldsChanged(c));
  // Starts again from a, so that visibility is the one field that differs.
  c = a;
  c.Visibility = VisibilityAdhoc;
  EXPECT_TRUE(a.ImmutableFieldsChanged(c));
}

}  // namespace
}  // namespace halyard::store
