/*
 * Tests the hook on its own and attached to a logger, using a provider that stores each emitted
 * record in memory. The first tests call Fire with hand-built entries and inspect the stored
 * record; the last logs through a real logger to check level filtering and derived loggers.
 */
#include "zqlog/otel_hook.h"

#include <gtest/gtest.h>

#include <mutex>

#include "zqlog/logger.h"
#include "zqlog/test_support.h"
#include "otel/api/trace.h"

namespace halyard::zqlog {
namespace {

using otel::api::AttrValue;
using otel::api::Record;
using otel::api::Severity;

// A provider that keeps what its loggers emit and the scopes asked for.
class recordingProvider final : public otel::api::LoggerProvider {
 public:
  std::shared_ptr<otel::api::Logger> GetLogger(std::string_view scope) override {
    std::lock_guard lock(mu_);
    scopes.emplace_back(scope);
    return std::make_shared<sink>(this);
  }
  // Returns a copy made under the lock, so a test can inspect it while loggers go on emitting.
  std::vector<Record> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<std::string> scopes;

 private:
  // Writes into the provider that made it through a plain pointer, so the provider must outlive
  // its loggers.
  struct sink final : otel::api::Logger {
    explicit sink(recordingProvider* p) : p(p) {}
    void Emit(const Context& ctx, const Record& r) override {
      // The hook passes a background context; a valid span here would mean that the caller's trace
      // context leaked into the record.
      EXPECT_FALSE(otel::api::SpanContextFromContext(ctx).IsValid());
      std::lock_guard lock(p->mu_);
      p->records_.push_back(r);
    }
    recordingProvider* p;
  };
  std::mutex mu_;
  std::vector<Record> records_;
};

// Null when the key is absent, so callers assert on the pointer before reading it. It points into
// the record, which must stay alive meanwhile.
const AttrValue* attr(const Record& r, std::string_view key) {
  for (const auto& kv : r.Attributes()) {
    if (kv.Key == key) return &kv.Value;
  }
  return nullptr;
}

TEST(OTelHookTest, LevelsMapToSeverityNumbersAndWords) {
  struct Case {
    Level level;
    Severity want;
    std::string word;
  };
  const Case cases[] = {
      {Level::Panic, Severity::Fatal, "panic"}, {Level::Fatal, Severity::Fatal, "fatal"},
      {Level::Error, Severity::Error, "error"}, {Level::Warn, Severity::Warn, "warning"},
      {Level::Info, Severity::Info, "info"},    {Level::Debug, Severity::Debug, "debug"},
      {Level::Trace, Severity::Trace, "trace"},
  };
  recordingProvider provider;
  auto hook = newOtelHook(provider);
  ASSERT_EQ(provider.scopes, std::vector<std::string>{"halyard/zqlog"});
  EXPECT_EQ(hook->Levels().size(), 7u);
  const auto stamp = testing::FakeNow();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // The last member is the field map; null is allowed and gives a record without attributes, as
    // checked below.
    ASSERT_TRUE(hook->Fire(Entry{nullptr, stamp, c.level, "m", nullptr}).has_value());
    Record r = provider.Records().back();
    EXPECT_EQ(r.GetSeverity(), c.want);
    EXPECT_EQ(r.SeverityText(), c.word);
    EXPECT_EQ(r.Timestamp(), stamp);
    // The observed time comes from the real clock, which is later than the fixed stamp of the
    // entry.
    EXPECT_GT(r.ObservedTimestamp(), stamp);
    EXPECT_EQ(r.Body(), AttrValue::String("m"));
    EXPECT_TRUE(r.Attributes().empty());
  }
}

TEST(OTelHookTest, FieldsKeepTheirKindOrBecomeText) {
  struct Case {
    std::string name;
    Value value;
    AttrValue want;
  };
  // Covers both sides of the conversion: 32- and 64-bit signed integers, floats and booleans stay
  // typed, while the unsigned 7, the 16-bit -3, the duration and the error become text. 0.25f can
  // be compared exactly because a float holds 0.25 without rounding.
  const Case cases[] = {
      {"port", 8080, AttrValue::Int64(8080)},
      {"big", int64_t{1} << 40, AttrValue::Int64(int64_t{1} << 40)},
      {"ratio", 0.5, AttrValue::Float64(0.5)},
      {"narrow", 0.25f, AttrValue::Float64(0.25)},
      {"ok", true, AttrValue::Bool(true)},
      {"took", std::chrono::milliseconds(1500), AttrValue::String("1.5s")},
      {"name", "job", AttrValue::String("job")},
      {"count", uint64_t{7}, AttrValue::String("7")},
      {"small", int16_t{-3}, AttrValue::String("-3")},
      {"err", errors::New("boom"), AttrValue::String("boom")},
      {"missing", Value(), AttrValue::String("<nil>")},
  };
  Fields fields;
  for (const Case& c : cases) fields[c.name] = c.value;
  recordingProvider provider;
  auto hook = newOtelHook(provider);
  ASSERT_TRUE(hook->Fire(Entry{nullptr, testing::FakeNow(), Level::Info, "m", &fields}).has_value());
  Record r = provider.Records().at(0);
  // The case names are distinct map keys, so one attribute per case is expected, including the one
  // with no value.
  EXPECT_EQ(r.Attributes().size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AttrValue* got = attr(r, c.name);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(r.EventName(), "");
}

TEST(OTelHookTest, OnlyANonEmptyTextEventNameSetsTheEventName) {
  struct Case {
    Value value;
    std::string want;
  };
  // Only the first case sets the name: the empty text and the number 42 both leave it empty.
  const Case cases[] = {{"job.started", "job.started"}, {"", ""}, {42, ""}};
  recordingProvider provider;
  auto hook = newOtelHook(provider);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.String());
    Fields fields{{"event.name", c.value}};
    ASSERT_TRUE(hook->Fire(Entry{nullptr, testing::FakeNow(), Level::Info, "m", &fields}).has_value());
    Record r = provider.Records().back();
    EXPECT_EQ(r.EventName(), c.want);
    // The field stays among the attributes whether or not it also became the event name.
    EXPECT_NE(attr(r, "event.name"), nullptr);
  }
}

TEST(OTelHookTest, EnabledLoggerForwardsAdmittedEntriesOfTheWholeFamily) {
  auto out = std::make_shared<testing::MemoryWriter>();
  auto logger = testing::NewTestLogger(out, LogLevelInfo);
  auto provider = std::make_shared<recordingProvider>();
  logger->EnableOTelLogging(provider);

  logger->Warnf("disk at %d%%", 91);
  logger->Debugf("refused by the level");
  // Goes through a derived logger although the hook was enabled on the root, so hooks are shared
  // by the family. The refused debug entry leaves two records in all.
  logger->WithField("job", "k1")->Infof("derived");

  auto records = provider->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Body(), AttrValue::String("disk at 91%"));
  EXPECT_EQ(records[0].GetSeverity(), Severity::Warn);
  EXPECT_EQ(records[0].SeverityText(), "warning");
  EXPECT_EQ(records[0].Timestamp(), testing::FakeNow());
  // Stops the test on a missing attribute, since the next line dereferences the pointer.
  ASSERT_NE(attr(records[1], "job"), nullptr);
  EXPECT_EQ(*attr(records[1], "job"), AttrValue::String("k1"));
  // The entries are still written.
  EXPECT_NE(out->Text().find("disk at 91%"), std::string::npos);

  // A second call adds a second hook instead of replacing the first, so one more entry yields two
  // records: 2 + 2 = 4.
  logger->EnableOTelLogging(provider);
  logger->Infof("twice");
  EXPECT_EQ(provider->Records().size(), 4u);
}

}  // namespace
}  // namespace halyard::zqlog
