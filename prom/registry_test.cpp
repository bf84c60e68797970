/*
 * Pins the registry's text output byte for byte: tests fill metrics, register them and compare
 * TextFormat of Gather with the whole expected exposition. That fixes family order, series order,
 * label order, escaping and number format at once, so a change to one of these shows up as a
 * changed line. Refusals are checked by error kind, and compression by unpacking its result with
 * zlib. Each registry test makes its own Registry, so no names carry over between them.
 */
#include "prom/registry.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>

namespace halyard::prom {
namespace {

// Unpacks in one call into a fixed 64 KiB buffer. With Z_FINISH, zlib reports Z_STREAM_END only if
// the whole text fitted, so a longer text comes back as "inflate failed". The longest text used
// here is 12890 bytes.
std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib accept a gzip header and trailer instead of its
  // own format.
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "inflate failed";
}

TEST(Registry, WritesFamiliesInNameOrderWithEscapedTexts) {
  Registry reg;
  // Help text has its backslash and newline escaped, while label values also have their quotes
  // escaped. The labels are given as job_key, content_id but come out sorted by name.
  auto info = std::make_shared<Gauge>(Opts{"halyard", "content", "build_info", "Build \\ info\nsecond line",
                                           {{"job_key", "k\"1\"\n"}, {"content_id", "12"}}});
  info->Set(1);
  auto pings = std::make_shared<Counter>(Opts{"halyard", "content", "ping_count", "Pings.", {}});
  pings->Inc();
  pings->Add(2);
  auto last = std::make_shared<Gauge>(Opts{"halyard", "content", "last_ping", "Last.", {}});
  last->Set(1734567890.125);
  auto codes = std::make_shared<CounterVec>(Opts{"", "", "requests_total", "By code.", {}}, std::vector<std::string>{"code"});
  // Adding 0 still creates the series, so code 500 is written with value 0. It is added first yet
  // written after 200, because series are sorted.
  codes->Add({"500"}, 0);
  codes->Add({"200"}, 1);
  auto inf = std::make_shared<Gauge>(Opts{"", "", "limit", "Unlimited.", {}});
  inf->Set(std::numeric_limits<double>::infinity());
  // Registered out of name order on purpose, so the sorted output can't come from the order of
  // registration.
  for (const auto& c : std::vector<std::shared_ptr<const Collector>>{pings, info, last, codes, inf}) ASSERT_TRUE(reg.Register(c));

  EXPECT_EQ(TextFormat(reg.Gather()),
            "# HELP halyard_content_build_info Build \\\\ info\\nsecond line\n"
            "# TYPE halyard_content_build_info gauge\n"
            "halyard_content_build_info{content_id=\"12\",job_key=\"k\\\"1\\\"\\n\"} 1\n"
            "# HELP halyard_content_last_ping Last.\n"
            "# TYPE halyard_content_last_ping gauge\n"
            "halyard_content_last_ping 1.734567890125e+09\n"
            "# HELP halyard_content_ping_count Pings.\n"
            "# TYPE halyard_content_ping_count counter\n"
            "halyard_content_ping_count 3\n"
            "# HELP limit Unlimited.\n"
            "# TYPE limit gauge\n"
            "limit +Inf\n"
            "# HELP requests_total By code.\n"
            "# TYPE requests_total counter\n"
            "requests_total{code=\"200\"} 1\n"
            "requests_total{code=\"500\"} 0\n");

  EXPECT_TRUE(reg.Unregister(last));
  EXPECT_FALSE(reg.Unregister(last));
  EXPECT_EQ(TextFormat(reg.Gather()).find("last_ping"), std::string::npos);
}

TEST(Registry, RefusesDuplicatesAndBadNames) {
  Registry reg;
  auto a = std::make_shared<Gauge>(Opts{"x", "", "up", "", {}});
  ASSERT_TRUE(reg.Register(a));
  Status again = reg.Register(a);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrAlreadyRegistered));
  // Another object with another help text: the clash is found by name, not by pointer or by equal
  // options.
  Status same = reg.Register(std::make_shared<Gauge>(Opts{"x", "", "up", "other", {}}));
  ASSERT_FALSE(same);
  EXPECT_TRUE(errors::Is(same.error(), ErrAlreadyRegistered));

  struct Case {
    // A name starting with a digit, a label with a hyphen and a label starting with two
    // underscores. The last two have valid metric names, so just the label can cause the refusal.
    Opts opts;
  } bad[] = {{{"", "", "9lives", "", {}}}, {{"", "", "ok", "", {{"bad-label", "v"}}}}, {{"", "", "ok2", "", {{"__res", "v"}}}}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.opts.Name);
    Status st = reg.Register(std::make_shared<Gauge>(c.opts));
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrInvalidName));
  }
}

TEST(Gzip, RoundTripsThroughInflate) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "metric_" + std::to_string(i) + " 1\n";
  auto gz = Gzip(text);
  ASSERT_TRUE(gz);
  // The two bytes that open every gzip stream.
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  EXPECT_LT(gz->size(), text.size());
  EXPECT_EQ(Gunzip(*gz), text);
  // Empty input must still give a complete stream; a broken one would return the failure text and
  // not "".
  EXPECT_EQ(Gunzip(Gzip("").value()), "");
}

TEST(Registry, VectorsKeepTheirLabelOrderAndHistogramsCountEachValueInTheFirstBucketHoldingIt) {
  Registry reg;
  // Start 1024, factor 2, two bounds: 1024 and 2048. The +Inf bucket is added on output.
  auto sizes = std::make_shared<HistogramVec>(Opts{"", "", "size_bytes", "Sizes.", {}}, ExponentialBuckets(1024, 2, 2),
                                              std::vector<std::string>{"route", "method"});
  sizes->Observe({"/b", "GET"}, 1500);
  // A value equal to a bound belongs to that bucket. Buckets are written cumulatively: 1024 gives
  // 1, 1500 raises the next to 2, and 5000 is seen in +Inf alone, making 3. The sum is 1500 + 1024
  // + 5000 = 7524.
  sizes->Observe({"/b", "GET"}, 1024);
  sizes->Observe({"/b", "GET"}, 5000);
  // Variable labels keep the declared order z, a, unlike the fixed labels in Opts, which are
  // sorted.
  auto queues = std::make_shared<GaugeVec>(Opts{"", "", "queue", "Queues.", {}}, std::vector<std::string>{"z", "a"});
  queues->Set({"1", "2"}, 4);
  queues->Set({"1", "2"}, 3);
  ASSERT_TRUE(reg.Register(sizes));
  ASSERT_TRUE(reg.Register(queues));
  EXPECT_EQ(TextFormat(reg.Gather()),
            "# HELP queue Queues.\n"
            "# TYPE queue gauge\n"
            "queue{z=\"1\",a=\"2\"} 3\n"
            "# HELP size_bytes Sizes.\n"
            "# TYPE size_bytes histogram\n"
            "size_bytes_bucket{route=\"/b\",method=\"GET\",le=\"1024\"} 1\n"
            "size_bytes_bucket{route=\"/b\",method=\"GET\",le=\"2048\"} 2\n"
            "size_bytes_bucket{route=\"/b\",method=\"GET\",le=\"+Inf\"} 3\n"
            "size_bytes_sum{route=\"/b\",method=\"GET\"} 7524\n"
            "size_bytes_count{route=\"/b\",method=\"GET\"} 3\n");
  // 1024 * 2^20: the first bound is the start itself, so 21 bounds take 20 doublings.
  EXPECT_EQ(ExponentialBuckets(1024, 2, 21).back(), 1073741824);
}

}  // namespace
}  // namespace halyard::prom
