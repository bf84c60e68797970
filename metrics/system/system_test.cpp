/*
 * Checks the readings first against the real host, where only relations between figures can be
 * expected, and then against /proc files written into a temporary directory, where exact values
 * can. The fake directory goes in through NewProcReader's root and NewWithReader, so parsing and
 * conversion are tested together. The interval functions are pure and get hand-made values.
 */
#include "metrics/system/system.h"

#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>

#include "util/fmt.h"
#include "util/testing/fs.h"

namespace halyard::metrics::system {
namespace {

using util::testing::TempDir;
using util::testing::WriteFile;

TEST(SystemTest, ReadsEveryProcessorMemoryAndSwapOfTheRealHost) {
  auto sys = New(Context::Background());
  auto cpus = sys->GetCPU();
  ASSERT_TRUE(cpus) << cpus.error().Message();
  EXPECT_EQ(cpus->size(), static_cast<size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  for (const CPU& c : *cpus) {
    // Total is rounded down once and the parts one by one, so it may be larger than their sum.
    EXPECT_GE(c.Total, c.User + c.Sys + c.Idle);
    EXPECT_GT(c.Total, 0u);
  }
  auto mem = sys->GetMemory();
  ASSERT_TRUE(mem) << mem.error().Message();
  EXPECT_EQ(mem->RAM, mem->Total >> 20);
  EXPECT_EQ(mem->Used, mem->Total - mem->Free);
  EXPECT_GT(mem->UsedPercent, 0);
  EXPECT_LE(mem->FreePercent, 100);
  auto swap = sys->GetSwap();
  ASSERT_TRUE(swap) << swap.error().Message();
  EXPECT_EQ(swap->Used + swap->Free, swap->Total);
}

TEST(SystemTest, ConvertsTheKernelsFiguresToMillisecondsMebibytesAndPercentages) {
  TempDir proc;
  // The processor figures are multiples of the host's own tick rate, so the expected milliseconds
  // hold at any rate: 2 * tick is 2 seconds, or 2000.
  const long tick = ::sysconf(_SC_CLK_TCK);
  // Two processors; the host line is not one of them.
  WriteFile(proc / "stat", "cpu  9 9 9 9 9 9 9 9 0 0\n" +
                               Sprintf("cpu0 %d %d %d %d %d 0 0 0 0 0\n", 2 * tick, tick, tick, 4 * tick, 0) +
                               Sprintf("cpu1 %d 0 0 %d 0 %d %d %d 0 0\nintr 1 2\n", tick, tick, tick, tick, tick));
  // In kB, 8388608 is 8 GiB. Available memory is 2 free + 0.5 buffers + 1 cached + 0.5 reclaimable
  // = 4 GiB, which leaves 4 GiB actually used.
  WriteFile(proc / "meminfo",
            "MemTotal:        8388608 kB\nMemFree:         2097152 kB\nBuffers:          524288 kB\n"
            "Cached:          1048576 kB\nSReclaimable:     524288 kB\nSwapTotal:       1048576 kB\n"
            "SwapFree:         262144 kB\n");
  // The pgpgin line checks that the swap counters are picked by name, not by position.
  WriteFile(proc / "vmstat", "pgpgin 5\npswpin 17\npswpout 23\n");
  auto sys = NewWithReader(Context::Background(), NewProcReader(proc.path()));

  auto cpus = sys->GetCPU();
  ASSERT_TRUE(cpus) << cpus.error().Message();
  // A third entry would mean that the "cpu " line of the whole host or the intr line had been
  // taken for a processor.
  ASSERT_EQ(cpus->size(), 2u);
  EXPECT_EQ((*cpus)[0].User, 2000u);
  EXPECT_EQ((*cpus)[0].Nice, 1000u);
  EXPECT_EQ((*cpus)[0].Sys, 1000u);
  EXPECT_EQ((*cpus)[0].Idle, 4000u);
  EXPECT_EQ((*cpus)[0].Total, 8000u);
  EXPECT_EQ((*cpus)[1].IRQ, 1000u);
  EXPECT_EQ((*cpus)[1].Steal, 1000u);
  EXPECT_EQ((*cpus)[1].Total, 5000u);

  auto mem = sys->GetMemory();
  ASSERT_TRUE(mem) << mem.error().Message();
  EXPECT_EQ(mem->RAM, 8192u);  // 8 GiB
  EXPECT_EQ(mem->Total, 8ull << 30);
  EXPECT_EQ(mem->Free, 2ull << 30);
  EXPECT_EQ(mem->Used, 6ull << 30);
  EXPECT_EQ(mem->ActualFree, 4ull << 30);  // free, buffers and cache
  EXPECT_EQ(mem->ActualUsed, 4ull << 30);
  EXPECT_DOUBLE_EQ(mem->UsedPercent, 50);
  EXPECT_DOUBLE_EQ(mem->FreePercent, 50);

  auto swap = sys->GetSwap();
  ASSERT_TRUE(swap) << swap.error().Message();
  EXPECT_EQ(swap->Total, 1ull << 30);
  EXPECT_EQ(swap->Free, 256ull << 20);
  // 1048576 - 262144 = 786432 kB, which is 768 MiB.
  EXPECT_EQ(swap->Used, 768ull << 20);
  EXPECT_EQ(swap->PageIn, 17u);
  EXPECT_EQ(swap->PageOut, 23u);
}

TEST(SystemTest, AMissingKernelFileIsAnError) {
  TempDir proc;
  // The directory is empty, so each call fails on opening its first file; GetSwap stops at
  // meminfo, before vmstat.
  auto sys = NewWithReader(Context::Background(), NewProcReader(proc.path()));
  EXPECT_FALSE(sys->GetCPU());
  EXPECT_FALSE(sys->GetMemory());
  EXPECT_FALSE(sys->GetSwap());
}

TEST(SystemTest, IntervalSharesAreFractionsOfTheTotalAndZeroWhenItDidNotAdvance) {
  // The fields add up to Total, as they do in a real reading.
  const CPU earlier{.User = 1000, .Sys = 500, .Idle = 8000, .Wait = 500, .Total = 10000};
  struct Case {
    const char* name;
    CPU later;
    CPUInterval want;
  } cases[] = {
      {"quarter busy", {.User = 1750, .Sys = 750, .Idle = 10000, .Wait = 1500, .Total = 14000},
       {.User = 0.1875, .Sys = 0.0625, .Idle = 0.5, .Wait = 0.25}},
      {"all idle", {.User = 1000, .Sys = 500, .Idle = 9000, .Wait = 500, .Total = 11000}, {.Idle = 1}},
      {"total still", earlier, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CPUInterval got = ComputeCPUInterval(earlier, c.later);
    // Exact comparison works because the expected shares are binary fractions, such as 250 / 4000
    // = 0.0625.
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(std::isnan(got.User));
  }
}

TEST(SystemTest, MergingAveragesFieldByFieldAndAnEmptyListIsZero) {
  EXPECT_EQ(MergeCPUIntervals({}), CPUInterval{});
  // A field left out of one interval counts as 0 in the average: Steal is (0 + 0.5) / 2 = 0.25.
  EXPECT_EQ(MergeCPUIntervals({{.User = 0.5, .Idle = 0.5}, {.User = 0.25, .Idle = 0.25, .Steal = 0.5}}),
            (CPUInterval{.User = 0.375, .Idle = 0.375, .Steal = 0.25}));
}

}  // namespace
}  // namespace halyard::metrics::system
