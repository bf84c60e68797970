/*
 * Exercises the metrics writer on a real temporary directory, made for each test and removed after
 * it. Samples are numbered, and the expected lines come from EncodeSample itself, so the tests can
 * tell exactly which samples ended up in the current file or in a backup. The exact key layout is
 * pinned once, in the first test.
 */
#include "instrumentation/appmetrics/appmetrics.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halyard::instrumentation::appmetrics {
namespace {

namespace fs = std::filesystem;

class AppMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/appmetrics-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Sorted by path, which puts the older time stamp first, so the last element is the newest
  // backup.
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().ends_with(".jsonl.gz")) out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The index sets both the seconds and the connection count, so different indexes give different
  // lines.
  MetricSample sample(int i) {
    MetricSample s;
    s.Timestamp = std::chrono::system_clock::from_time_t(1700000000 + i);
    s.CPUFraction = 0.25;
    s.MemoryBytes = 1024;
    s.Connections = i;
    s.ProcessId = 42;
    return s;
  }

  std::string dir_;
};

TEST_F(AppMetricsTest, LinesKeepKeyOrderAndNullConnections) {
  MetricSample s = sample(0);
  s.Connections.reset();
  std::string line = EncodeSample(s);
  // Only the start of the timestamp is checked, because its text depends on the local time zone.
  EXPECT_EQ(line.find("{\"timestamp\":\""), 0u) << line;
  EXPECT_NE(line.find("\",\"cpu_fraction\":0.25,\"memory_bytes\":1024,\"connections\":null,\"process_id\":42}"),
            std::string::npos)
      << line;
  // A count of zero must stay a number, distinct from the null of an absent count.
  s.Connections = 0;
  EXPECT_NE(EncodeSample(s).find("\"connections\":0,"), std::string::npos);
}

TEST_F(AppMetricsTest, MissingJobDirectoryFailsCreation) {
  auto w = NewAppMetricsWriter(dir_ + "/gone", 1, 2);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "job directory does not exist: " + dir_ + "/gone");
}

TEST_F(AppMetricsTest, NoFileUntilFirstWriteThenSamplesInOrder) {
  auto w = NewAppMetricsWriter(dir_, 1, 2);
  ASSERT_TRUE(w);
  EXPECT_FALSE(fs::exists(dir_ + "/metrics.jsonl"));
  for (int i = 0; i < 3; i++) ASSERT_TRUE((*w)->Write(sample(i)));
  ASSERT_TRUE((*w)->Close());
  auto got = lines(dir_ + "/metrics.jsonl");
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(got[i], EncodeSample(sample(i)));
}

TEST_F(AppMetricsTest, RotatesAtLimitKeepingTwoCompressedBackups) {
  auto w = NewAppMetricsWriter(dir_, 1, 2);
  ASSERT_TRUE(w);
  const size_t lineSize = EncodeSample(sample(0)).size() + 1;
  // Sizing by the shortest line gives a little over 3.2 MiB in total, since later counts have more
  // digits. That makes three rotations at 1 MiB, one more than the two backups kept, so pruning
  // must happen too.
  const int n = static_cast<int>((3 * 1024 * 1024 + 200 * 1024) / lineSize);
  for (int i = 0; i < n; i++) ASSERT_TRUE((*w)->Write(sample(i)));
  ASSERT_TRUE((*w)->Close());

  EXPECT_LE(fs::file_size(dir_ + "/metrics.jsonl"), 1024u * 1024u);
  auto b = backups();
  ASSERT_EQ(b.size(), 2u);
  // The newest backup ends right before the current file begins; the
  // oldest samples are gone.
  gzFile gz = gzopen(b[1].c_str(), "rb");
  ASSERT_NE(gz, nullptr);
  std::string text;
  char buf[8192];
  for (int r; (r = gzread(gz, buf, sizeof buf)) > 0;) text.append(buf, r);
  gzclose(gz);
  // Rotation waits until the next line would not fit, so a backup unpacks to nearly the full 1
  // MiB.
  EXPECT_GT(text.size(), 900u * 1024u);
  auto current = lines(dir_ + "/metrics.jsonl");
  ASSERT_FALSE(current.empty());
  // The search starts before the final newline to find the one ahead of the last line. For
  // "a\nb\n" it starts at index 2, finds index 1 and yields "b\n", whose newline is then dropped.
  std::string lastBackup = text.substr(text.rfind('\n', text.size() - 2) + 1);
  lastBackup.pop_back();
  EXPECT_EQ(current.back(), EncodeSample(sample(n - 1)));
  // With n at 10 and three current lines, those are samples 7 to 9, so the backup must end with 10
  // - 1 - 3 = 6. A line lost or repeated at the rotation would break this.
  EXPECT_EQ(lastBackup, EncodeSample(sample(n - 1 - static_cast<int>(current.size()))));
  EXPECT_EQ(text.find(EncodeSample(sample(0))), std::string::npos);
}

TEST_F(AppMetricsTest, RemovedFileIsStartedAfresh) {
  auto w = NewAppMetricsWriter(dir_, 1, 2);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(sample(0)));
  // The writer still holds the removed file open; without the check by name, the next sample would
  // go to a file nobody can reach.
  fs::remove(dir_ + "/metrics.jsonl");
  ASSERT_TRUE((*w)->Write(sample(1)));
  ASSERT_TRUE((*w)->Close());
  auto got = lines(dir_ + "/metrics.jsonl");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], EncodeSample(sample(1)));
}

TEST_F(AppMetricsTest, PlantedLinkIsNeverFollowed) {
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "keep\n"; }
  auto w = NewAppMetricsWriter(dir_, 1, 2);
  ASSERT_TRUE(w);
  // Planted before the first write.
  ASSERT_EQ(::symlink(victim.c_str(), (dir_ + "/metrics.jsonl").c_str()), 0);
  // The name is a link, so the open fails and the writer is left with no file open, which lets the
  // later write succeed once the link is gone.
  EXPECT_FALSE((*w)->Write(sample(0)));
  // Planted in place of the current file while the job runs.
  fs::remove(dir_ + "/metrics.jsonl");
  ASSERT_TRUE((*w)->Write(sample(1)));
  fs::remove(dir_ + "/metrics.jsonl");
  ASSERT_EQ(::symlink(victim.c_str(), (dir_ + "/metrics.jsonl").c_str()), 0);
  // The link's inode differs from the open file's, so the writer rotates; a link is not renamed as
  // a backup, and opening it fails.
  EXPECT_FALSE((*w)->Write(sample(2)));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(lines(victim), std::vector<std::string>{"keep"});
}

}  // namespace
}  // namespace halyard::instrumentation::appmetrics
