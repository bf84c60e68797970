/*
 * Exercises the enriching exporter through ExportSpans with a downstream double that keeps the
 * batches it gets. The fixture builds an exporter with counting lookups that know one user, "u-1",
 * and one content item, "c-1", so the counters tell a cache hit from a lookup. Tests of expiry
 * build another exporter with short lifetimes and sleep past them in real time. One test blocks
 * its lookup to hold several threads on the same key.
 */
#include "otel/userenrich/enricher.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "zqlog/capturing_logger.h"

namespace halyard::otel::userenrich {
namespace {

using namespace std::chrono_literals;
using Spans = std::vector<std::shared_ptr<const sdk::SpanData>>;

// Exports are guarded by a mutex because one test sends from several threads. Shutdown fails on
// purpose, so a test can see that the error reaches the caller.
class recordingExporter final : public sdk::SpanExporter {
 public:
  Status ExportSpans(const Context&, Spans spans) override {
    std::lock_guard lock(mu);
    got.push_back(std::move(spans));
    return Ok();
  }
  Status Shutdown(const Context&) override {
    shut = true;
    return Unexpected(errors::New("downstream shut"));
  }
  std::mutex mu;
  std::vector<Spans> got;
  bool shut = false;
};

std::shared_ptr<const sdk::SpanData> span(std::vector<api::KeyValue> attrs) {
  auto s = std::make_shared<sdk::SpanData>();
  s->Name = "GET /x";
  s->Attributes = std::move(attrs);
  return s;
}

class EnricherTest : public ::testing::Test {
 protected:
  void SetUp() override { make(15min); }
  // Replaces the fixture's exporter, downstream and logger, while the lookup counters carry on
  // from their values.
  void make(std::chrono::milliseconds ttl, std::chrono::milliseconds sweep = 5min) {
    down_ = std::make_shared<recordingExporter>();
    logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
    ex_ = std::make_unique<EnrichingExporter>(down_, logger_, ttl, sweep);
    ex_->SetUserLookup([this](const std::string& guid) -> Result<UserInfo> {
      ++userLookups_;
      if (guid == "u-1") return UserInfo{"ann", "ann@example.com"};
      return Unexpected(errors::New("no such user"));
    });
    ex_->SetContentOwnerLookup([this](const std::string& guid) -> Result<OwnerInfo> {
      ++ownerLookups_;
      if (guid == "c-1") return OwnerInfo{"o-9", "olga", "olga@example.com"};
      return Unexpected(errors::New("no such content"));
    });
  }
  std::vector<api::KeyValue> exportOne(std::vector<api::KeyValue> attrs) {
    EXPECT_TRUE(ex_->ExportSpans(Context::Background(), {span(std::move(attrs))}));
    // The last batch is this call's own only while no other thread exports.
    return down_->got.back().at(0)->Attributes;
  }
  int warnings(const std::string& text) const {
    const auto m = logger_->Messages();
    return static_cast<int>(std::count(m.begin(), m.end(), text));
  }

  std::shared_ptr<recordingExporter> down_;
  std::shared_ptr<zqlog::CapturingLogger> logger_;
  std::unique_ptr<EnrichingExporter> ex_;
  std::atomic<int> userLookups_{0};
  std::atomic<int> ownerLookups_{0};
};

TEST_F(EnricherTest, WithoutLookupsTheSameSpansGoDownstream) {
  auto down = std::make_shared<recordingExporter>();
  EnrichingExporter ex(down, logger_, 15min, 5min);
  const Spans in = {span({api::StringAttr("user.guid", "u-1")})};
  ASSERT_TRUE(ex.ExportSpans(Context::Background(), in));
  // The elements are shared pointers, so equality means the very same span objects and not just
  // equal copies.
  EXPECT_EQ(down->got.at(0), in);
}

TEST_F(EnricherTest, SpansGainTheUserOrElseTheContentOwner) {
  using api::StringAttr;
  struct Case {
    const char* name;
    std::vector<api::KeyValue> in;
    std::vector<api::KeyValue> added;
    const char* warning;
  };
  // "u-x" is never looked up because the later "u-1" replaces it, and a number as GUID counts as
  // none, hence no warning in those rows.
  const Case cases[] = {
      {"known user", {StringAttr("user.guid", "u-1")},
       {StringAttr("user.username", "ann"), StringAttr("user.email", "ann@example.com")}, nullptr},
      {"the last user.guid counts", {StringAttr("user.guid", "u-x"), StringAttr("user.guid", "u-1")},
       {StringAttr("user.username", "ann"), StringAttr("user.email", "ann@example.com")}, nullptr},
      {"content owner", {StringAttr("content.guid", "c-1")},
       {StringAttr("user.username", "olga"), StringAttr("user.email", "olga@example.com"),
        StringAttr("user.guid", "o-9")},
       nullptr},
      {"user before owner", {StringAttr("user.guid", "u-1"), StringAttr("content.guid", "c-1")},
       {StringAttr("user.username", "ann"), StringAttr("user.email", "ann@example.com")}, nullptr},
      {"unknown user falls to the owner", {StringAttr("user.guid", "u-2"), StringAttr("content.guid", "c-1")},
       {StringAttr("user.username", "olga"), StringAttr("user.email", "olga@example.com"),
        StringAttr("user.guid", "o-9")},
       "user enrichment lookup failed for user.guid u-2"},
      {"unknown content", {StringAttr("content.guid", "c-2")}, {},
       "user enrichment lookup failed for content.guid c-2"},
      {"a guid that is not text", {api::Int64Attr("user.guid", 7)}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_->Clear();
    std::vector<api::KeyValue> want = c.in;
    // Additions must follow the original attributes in order; the "content owner" row wants
    // content.guid, then username, email and user.guid.
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(exportOne(c.in), want);
    EXPECT_EQ(logger_->Messages().empty(), c.warning == nullptr);
    if (c.warning) {
      EXPECT_EQ(warnings(c.warning), 1);
    }
  }
}

TEST_F(EnricherTest, AnswersAreKeptForTheLifetimeAndFailuresForAFifthOfIt) {
  // Answers live 250 ms, failures 250 / 5 = 50 ms.
  make(250ms);
  exportOne({api::StringAttr("user.guid", "u-1")});
  exportOne({api::StringAttr("user.guid", "u-1")});
  EXPECT_EQ(userLookups_, 1);
  exportOne({api::StringAttr("user.guid", "u-bad")});
  exportOne({api::StringAttr("user.guid", "u-bad")});
  EXPECT_EQ(userLookups_, 2) << "a failure is remembered";
  // The second warning comes from a cached failure, without a lookup.
  EXPECT_EQ(warnings("user enrichment lookup failed for user.guid u-bad"), 2);
  std::this_thread::sleep_for(60ms);  // past the 50 ms of a failure
  exportOne({api::StringAttr("user.guid", "u-bad")});
  exportOne({api::StringAttr("user.guid", "u-1")});
  // Only "u-bad" was asked again; at roughly 60 ms the answer for "u-1" is still live.
  EXPECT_EQ(userLookups_, 3);
  // 60 + 250 = 310 ms since the first lookup, past the 250 ms of its answer.
  std::this_thread::sleep_for(250ms);
  exportOne({api::StringAttr("user.guid", "u-1")});
  EXPECT_EQ(userLookups_, 4);
}

TEST_F(EnricherTest, ConcurrentAsksForOneKeyShareOneLookup) {
  std::promise<void> release;
  // Holds the one lookup open until the other threads have had time to arrive.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> calls{0};
  ex_->SetUserLookup([&](const std::string&) -> Result<UserInfo> {
    ++calls;
    gate.wait();
    return UserInfo{"ann", "ann@example.com"};
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { (void)ex_->ExportSpans(Context::Background(), {span({api::StringAttr("user.guid", "u-1")})}); });
  }
  std::this_thread::sleep_for(100ms);
  release.set_value();
  for (auto& t : threads) t.join();
  // A thread arriving late would find the cached answer, so the count is 1 in either case.
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(down_->got.size(), 4u);
  // The original user.guid plus username and email make 3, so the waiting threads got the answer
  // as well.
  for (const auto& batch : down_->got) EXPECT_EQ(batch.at(0)->Attributes.size(), 3u);
}

TEST_F(EnricherTest, TheSweepDropsExpiredEntriesAndShutdownEndsIt) {
  // An entry expires after 20 ms and the sweep runs every 30 ms, so the 150 ms below leave room
  // for several sweeps.
  make(20ms, 30ms);
  exportOne({api::StringAttr("user.guid", "u-1")});
  exportOne({api::StringAttr("content.guid", "c-1")});
  EXPECT_EQ(ex_->CacheSize(), 2u);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(ex_->CacheSize(), 0u);
  EXPECT_TRUE(ex_->Sweeping());
  Status st = ex_->Shutdown(Context::Background());
  // Already false, since Shutdown joins the thread before it returns.
  EXPECT_FALSE(ex_->Sweeping());
  EXPECT_TRUE(down_->shut);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "downstream shut");
}

}  // namespace
}  // namespace halyard::otel::userenrich
