/*
 * Runs the content-field and resource-limit validators over tables of inputs and compares each
 * outcome with an expected API error code. A table row holds the input and an optional code; a
 * loop calls the validator and passes its Status to expectOutcome, which checks the error against
 * the error table. SCOPED_TRACE labels the row, so a failure raised inside that helper can still
 * be tied to its input. Scheduler-based cases start from a fresh scheduler() value, so the changes
 * one test makes do not reach another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "api/api_error.h"
#include "api/apps/helpers/content_fields.h"
#include "api/apps/helpers/resource_limits.h"

namespace halyard::api::apps::helpers {
namespace {

using config::SchedulerConfig;

// want: std::nullopt for a pass, else the API error code, whose status and
// message must be the table's.
void expectOutcome(const Status& got, std::optional<ApiErrorCode> want) {
  if (!want) {
    // The streamed text is evaluated only when the check fails, so error() is not read from a
    // Status that holds success.
    EXPECT_TRUE(got) << got.error().Message();
    return;
  }
  // A failed ASSERT returns from this helper alone: it guards the reads of the error below, while
  // the caller's loop goes on to its next row.
  ASSERT_FALSE(got);
  const ApiError* e = AsApiError(got.error());
  ASSERT_NE(e, nullptr) << got.error().Message();
  EXPECT_EQ(e->Code, *want);
  EXPECT_TRUE(e->IsUser);
  // The row is looked up by the expected code, not by the received one, so status and message are
  // judged independently of what the validator returned.
  const ErrorTableRow* row = FindErrorRow(*want);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(e->ResponseCode, row->status);
  EXPECT_EQ(e->Message(), row->message);
}

// Fills the want column of rows that expect no error; it converts to an empty optional.
constexpr std::nullopt_t kPass = std::nullopt;

TEST(ContentFieldsTest, NameTitleAndDescriptionBoundsAreBytes) {
  // "é" is two bytes: a title of one such letter is 2 bytes and too short,
  // and 512 of them are exactly 1024 bytes.
  std::string e1024;
  for (int i = 0; i < 512; ++i) e1024 += "\xc3\xa9";
  struct Case {
    const char* field;
    std::string value;
    std::optional<ApiErrorCode> want;
  };
  // The rows sit on both sides of each bound: a name passes at 3 and 64 bytes and fails at 2 and
  // 65, a title passes at 3 and 1024, a description passes at 4096. A description may hold a
  // newline but no tab, carriage return or form feed.
  const Case cases[] = {
      {"name", "", kPass},
      {"name", "ab", 5},
      {"name", "abc", kPass},
      {"name", "a_b.c-D9", kPass},
      {"name", std::string(64, 'x'), kPass},
      {"name", std::string(65, 'x'), 5},
      {"name", "my app", 5},
      {"name", "caf\xc3\xa9", 5},
      {"title", "", kPass},
      {"title", "ab", 122},
      {"title", "\xc3\xa9", 122},
      {"title", "abc", kPass},
      {"title", std::string(1024, 't'), kPass},
      {"title", std::string(1025, 't'), 122},
      {"title", e1024, kPass},
      {"title", e1024 + "t", 122},
      {"description", "", kPass},
      {"description", "line one\nline two", kPass},
      {"description", "a\tb", 123},
      {"description", "a\rb", 123},
      {"description", "a\fb", 123},
      {"description", std::string(4096, 'd'), kPass},
      {"description", std::string(4097, 'd'), 123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " of " + std::to_string(c.value.size()) + " bytes: " +
                 c.value.substr(0, 20));
    // As a string_view the field is compared by its text; comparing the const char* itself would
    // compare addresses.
    const std::string_view field = c.field;
    Status got = field == "name"    ? EnforceValidContentName(c.value)
                 : field == "title" ? EnforceValidContentTitle(c.value)
                                    : EnforceValidContentDescription(c.value);
    expectOutcome(got, c.want);
  }
}

TEST(ContentFieldsTest, ATitleWithAControlCharacterIsRefusedForThat) {
  // The case with an embedded NUL passes its length, 7, because the constructor without one would
  // stop at "one". The last case is both too long and ends in a newline, so it also fixes the
  // order: the control character is reported before the length.
  const std::string cases[] = {"one\ntwo", "one\ttwo", "one\rtwo", "one\ftwo", std::string("one\0two", 7),
                               "\x1b[31mred", "del\x7f", "next\xc2\x85line", std::string(2000, 't') + "\n"};
  for (const std::string& title : cases) {
    SCOPED_TRACE(title.substr(0, 20));
    Status got = EnforceValidContentTitle(title);
    ASSERT_FALSE(got);
    const ApiError* e = AsApiError(got.error());
    ASSERT_NE(e, nullptr) << got.error().Message();
    // Code 122 is also what a title of the wrong length gets, so only the message text tells the
    // two refusals apart.
    EXPECT_EQ(e->Code, 122);
    EXPECT_EQ(e->ResponseCode, 400);
    EXPECT_EQ(e->Message(), "Application title must not contain control characters.");
  }
  // Letters beside the control range pass: U+00A0 follows the C1 block.
  EXPECT_TRUE(EnforceValidContentTitle("caf\xc3\xa9 \xc2\xa0\xe2\x98\x95"));
}

TEST(ContentFieldsTest, StrictSanitizingDropsMarkupAndEscapesText) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Tags go but the text between them stays, even inside a script element. A "<" followed by a
  // space counts as text and is escaped, while a tag that is never closed swallows the rest of the
  // input. Removing the comment leaves the spaces on both its sides, hence two in a row.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"<b>bold</b> and <a href=\"x\" onclick='y'>link</a>", "bold and link"},
      {"<script>alert(1)</script>", "alert(1)"},
      {"<p><br/></p>", ""},
      {"a <!-- hidden > still --> b", "a  b"},
      {"1 < 2 & 3 > 2", "1 &lt; 2 &amp; 3 &gt; 2"},
      {"say \"hi\" it's", "say &#34;hi&#34; it&#39;s"},
      {"already &lt;escaped&gt; &amp; kept", "already &lt;escaped&gt; &amp; kept"},
      {"&nbsp;", "&amp;nbsp;"},
      {"unclosed <img src=x onerror=y", "unclosed "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string once = StrictSanitizeString(c.in);
    EXPECT_EQ(once, c.want);
    // Sanitizing twice must change nothing. This depends on known escapes being kept: if "&lt;"
    // were escaped again, each pass would lengthen the text.
    EXPECT_EQ(StrictSanitizeString(once), once);
  }
}

TEST(ContentFieldsTest, LockedMessageIsMeasuredAfterSanitizing) {
  auto markupOnly = EnforceValidLockedMessage("<div><span></span></div>");
  ASSERT_TRUE(markupOnly) << markupOnly.error().Message();
  EXPECT_EQ(*markupOnly, "");

  // Long in markup, short once clean.
  auto shortened = EnforceValidLockedMessage("<i>" + std::string(4096, 'm') + "</i>");
  ASSERT_TRUE(shortened) << shortened.error().Message();
  EXPECT_EQ(shortened->size(), 4096u);

  // Short as sent, 4097 bytes once '&' becomes "&amp;".
  const std::string grows = std::string(4092, 'm') + "&";
  // The input is 4092 + 1 = 4093 bytes and the sanitized text 4092 + 5 = 4097, one more than the
  // 4096 accepted above.
  auto over = EnforceValidLockedMessage(grows);
  ASSERT_FALSE(over);
  // expectOutcome takes a Status, so the error is taken out of the string result and wrapped
  // again.
  expectOutcome(Unexpected(over.error()), 224);
  expectOutcome(Unexpected(EnforceValidLockedMessage(std::string(4097, 'm')).error()), 224);
}

TEST(ContentFieldsTest, AccessTypesNormaliseAndObeyTheRolesMaximum) {
  const std::pair<const char*, const char*> normal[] = {
      {"", "acl"},          {"acl", "acl"},   {"List", "acl"},           {"access-control-list", "acl"},
      {"Logged-In", "logged_in"}, {"logged_in", "logged_in"}, {"Everyone", "all"}, {"anyone", "all"},
      {"ALL", "all"},
  };
  // Letter case is ignored and several spellings map to one of three stored forms: acl, logged_in
  // and all.
  for (auto [in, want] : normal) {
    SCOPED_TRACE(in);
    auto got = NormalizeAccessType(in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  // Surrounding spaces are not trimmed, and a space does not stand in for the hyphen or
  // underscore.
  for (const char* bad : {"public", " acl", "logged in"}) {
    SCOPED_TRACE(bad);
    auto got = NormalizeAccessType(bad);
    ASSERT_FALSE(got);
    expectOutcome(Unexpected(got.error()), 117);
  }

  config::ApplicationConfig apps;
  apps.MostPermissiveAccessType = config::AccessType("logged_in");
  apps.AdminMostPermissiveAccessType = config::AccessType("all");
  struct Case {
    const char* role;
    const char* type;
    std::optional<ApiErrorCode> want;
  };
  // The permission check expects a normalised type and an exact role name. "ALL" and "everyone"
  // are refused, the latter even for an administrator whose maximum is all, and "Administrator" is
  // held to the ordinary maximum of logged_in. Callers therefore have to normalise first.
  const Case cases[] = {
      {"publisher", "all", 118},       {"publisher", "logged_in", kPass}, {"publisher", "acl", kPass},
      {"administrator", "all", kPass}, {"Administrator", "all", 118},      {"publisher", "ALL", 118},
      {"administrator", "everyone", 118},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " asks " + c.type);
    expectOutcome(ValidatePermittedAccessType(apps, c.type, c.role), c.want);
  }
  // In this table the role column holds the configured maximum instead; the role that asks is
  // fixed as "viewer".
  const Case narrow[] = {{"acl", "acl", kPass}, {"acl", "logged_in", 118}, {"", "acl", 118}};
  for (const auto& c : narrow) {
    SCOPED_TRACE(std::string("most ") + c.role + " asks " + c.type);
    apps.MostPermissiveAccessType = config::AccessType(c.role);
    expectOutcome(ValidatePermittedAccessType(apps, c.type, "viewer"), c.want);
  }
}

// MinProcesses and MaxProcesses are the defaults that stand in for a value the record leaves
// unset, while the two Limit fields are the ceilings for a given value. The memory, CPU and GPU
// fields keep their initial values, which the open cases below rely on for having no maximum.
SchedulerConfig scheduler() {
  SchedulerConfig s;
  s.MinProcesses = 0;
  s.MaxProcesses = 3;
  s.MinProcessesLimit = 20;
  s.MaxProcessesLimit = 30;
  return s;
}

TEST(ResourceLimitsTest, ProcessCounts) {
  const SchedulerConfig s = scheduler();
  struct Case {
    bool min;
    int64_t value;
    std::optional<ApiErrorCode> want;
  };
  // A negative count and one above the ceiling have separate codes: for the minimum, 20 passes, 21
  // gives 45 and -1 gives 191.
  const Case cases[] = {
      {true, 0, kPass},   {true, 20, kPass},  {true, 21, 45},   {true, -1, 191},  {true, INT64_MIN, 191},
      {false, 0, kPass},  {false, 30, kPass}, {false, 31, 113}, {false, -1, 192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.min ? "min " : "max ") + std::to_string(c.value));
    expectOutcome(c.min ? EnforceMinProcesses(c.value, s) : EnforceMaxProcesses(c.value, s), c.want);
  }

  using N = store::NullInt64;
  struct Pair {
    N min, max;
    std::optional<ApiErrorCode> want;
  };
  // Equal values pass, since only a minimum above the maximum is refused. A side written {} has
  // Valid false and takes the scheduler's default.
  const Pair pairs[] = {
      {{2, true}, {2, true}, kPass},
      {{3, true}, {2, true}, 114},
      {{4, true}, {}, 114},        // against MaxProcesses 3
      {{3, true}, {}, kPass},
      {{}, {0, true}, kPass},      // against MinProcesses 0
      {{}, {}, kPass},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::to_string(p.min.Int64) + (p.min.Valid ? "" : "(unset)") + " / " + std::to_string(p.max.Int64) +
                 (p.max.Valid ? "" : "(unset)"));
    expectOutcome(EnforceMinMaxProcessesStore(p.min, p.max, s), p.want);
  }
}

TEST(ResourceLimitsTest, MemoryRangeIsUnsignedAndZeroLimitNeedsNoMaximum) {
  constexpr int64_t kMax = 9007198180999168;
  // Ties the literal to the header's constant at compile time, so a change of the range has to be
  // made here as well.
  static_assert(static_cast<int64_t>(kMaxMemoryBytes) == kMax);
  SchedulerConfig open = scheduler();
  SchedulerConfig capped = scheduler();
  capped.MaxMemoryRequest = config::ByteSize(1 << 30);
  capped.MaxMemoryLimit = config::ByteSize(1 << 30);
  struct Case {
    const char* what;
    bool capped;
    int64_t value;
    std::optional<ApiErrorCode> want;
  };
  // Read as unsigned, -1 becomes a huge number and fails the same upper bound as kMax + 1. Under a
  // maximum, a limit of 0 is refused with 184 because 0 means unlimited, whereas a request of 0
  // asks for nothing and passes.
  const Case cases[] = {
      {"request", false, 0, kPass},
      {"request", false, kMax, kPass},
      {"request", false, kMax + 1, 181},
      {"request", false, -1, 181},
      {"request", false, INT64_MIN, 181},
      {"request", true, -1, 181},  // the range comes before the maximum
      {"request", true, 1 << 30, kPass},
      {"request", true, (1 << 30) + 1, 182},
      {"request", true, 0, kPass},
      {"limit", false, 0, kPass},
      {"limit", false, kMax, kPass},
      {"limit", false, kMax + 1, 183},
      {"limit", false, -1, 183},
      {"limit", true, 0, 184},
      {"limit", true, 1 << 30, kPass},
      {"limit", true, (1 << 30) + 1, 184},
      {"limit", true, INT64_MAX, 183},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.capped ? " capped " : " open ") + std::to_string(c.value));
    const SchedulerConfig& s = c.capped ? capped : open;
    expectOutcome(std::string_view(c.what) == "request" ? EnforceMemoryRequest(c.value, s)
                                                        : EnforceMemoryLimit(c.value, s),
                  c.want);
  }
}

TEST(ResourceLimitsTest, RequestMayNotExceedAPositiveEffectiveLimit) {
  SchedulerConfig s = scheduler();
  s.MemoryRequest = config::ByteSize(200);
  s.MemoryLimit = config::ByteSize(0);
  // 2.0 is 200 hundredths, so the CPU defaults match the memory defaults and one table can serve
  // both resources.
  s.CPURequest = 2.0;
  s.CPULimit = 0.0;
  // Both forms and both resources run through one table: value -1 is unset.
  struct Case {
    int64_t request, limit;
    std::optional<ApiErrorCode> memWant;
  };
  const Case cases[] = {
      {101, 100, 185},
      {100, 100, kPass},
      {99, 100, kPass},
      {1000000, 0, kPass},  // 0 is unlimited
      {-1, 100, 185},        // default request 200
      {-1, 200, kPass},
      {300, -1, kPass},      // default limit 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.request) + " / " + std::to_string(c.limit));
    // The -1 is still passed along, but with Valid false; the validators must go by the flag and
    // not by the number.
    const bool rq = c.request >= 0, lm = c.limit >= 0;
    expectOutcome(EnforceMemoryRequestLimitAPI({c.request, rq}, {c.limit, lm}, s), c.memWant);
    expectOutcome(EnforceMemoryRequestLimitStore({c.request, rq}, {c.limit, lm}, s), c.memWant);
    // CPU in hundredths of the same numbers: same outcomes, code 190.
    std::optional<ApiErrorCode> cpuWant = c.memWant ? std::optional<ApiErrorCode>(190) : kPass;
    // Request and limit are divided the same way, so an equal pair such as 100 and 100 stays
    // exactly equal as doubles.
    const apitypes::NullFloat64 ar{c.request / 100.0, rq}, al{c.limit / 100.0, lm};
    const store::NullFloat64 sr{c.request / 100.0, rq}, sl{c.limit / 100.0, lm};
    expectOutcome(EnforceCPURequestLimitAPI(ar, al, s), cpuWant);
    expectOutcome(EnforceCPURequestLimitStore(sr, sl, s), cpuWant);
  }
}

TEST(ResourceLimitsTest, CPUAndGPUBounds) {
  SchedulerConfig open = scheduler();
  SchedulerConfig capped = scheduler();
  capped.MaxCPURequest = 2.0;
  capped.MaxCPULimit = 2.0;
  struct Case {
    bool request, capped;
    double value;
    std::optional<ApiErrorCode> want;
  };
  // The sign is checked before the maximum, so -1 gives 186 or 188 with or without a cap. As with
  // memory, a capped limit refuses 0 but a capped request accepts it.
  const Case cases[] = {
      {true, false, 0.0, kPass},  {true, false, -0.5, 186}, {true, false, 1e9, kPass}, {true, true, 2.0, kPass},
      {true, true, 2.01, 187},    {true, true, -1, 186},    {false, false, 0.0, kPass}, {false, false, -0.1, 188},
      {false, true, 0.0, 189},    {false, true, 2.0, kPass}, {false, true, 2.5, 189},  {false, true, -1, 188},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request ? "request " : "limit ") + (c.capped ? "capped " : "open ") +
                 std::to_string(c.value));
    const SchedulerConfig& s = c.capped ? capped : open;
    expectOutcome(c.request ? EnforceCPURequest(c.value, s) : EnforceCPULimit(c.value, s), c.want);
  }

  struct Gpu {
    int64_t count, max;
    int32_t invalid, over;
    std::optional<ApiErrorCode> want;
  };
  // One function serves both GPU vendors, with the codes passed in; the literals in the last
  // column pin the values of those constants. A maximum of 0 is a real bound here: a count of 1
  // against it is refused with 199.
  const Gpu gpus[] = {
      {0, 0, kNvidiaGPUInvalidCode, kNvidiaGPUOverLimitCode, kPass},
      {1, 0, kNvidiaGPUInvalidCode, kNvidiaGPUOverLimitCode, 199},
      {-1, 0, kNvidiaGPUInvalidCode, kNvidiaGPUOverLimitCode, 198},
      {4, 4, kAMDGPUInvalidCode, kAMDGPUOverLimitCode, kPass},
      {5, 4, kAMDGPUInvalidCode, kAMDGPUOverLimitCode, 197},
      {-1, 4, kAMDGPUInvalidCode, kAMDGPUOverLimitCode, 196},
  };
  for (const auto& g : gpus) {
    SCOPED_TRACE(std::to_string(g.count) + " of " + std::to_string(g.max) + " code " + std::to_string(g.over));
    expectOutcome(enforceGPULimit(g.count, g.max, g.invalid, g.over), g.want);
  }
}

}  // namespace
}  // namespace halyard::api::apps::helpers
