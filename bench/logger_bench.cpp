// Cost of the logging hot paths: a call refused by its region or level, and
// whole TEXT lines written to a file, TEXT and JSON lines formatted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "logger/debug/regions.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace {

using namespace halyard;

// Builds a logger whose output builder discards. BM_TextLinesToFile builds its own logger instead,
// as it needs a real file.
std::shared_ptr<zqlog::LoggerImpl> newLogger(const std::vector<zqlog::OutputDest>& out, const zqlog::LogLevel& level,
                                             const zqlog::OutputFormat& format = zqlog::FormatText) {
  return std::move(*zqlog::NewLoggerImpl({out, level, format}, *zqlog::NewDiscardOutputBuilder()));
}

// The logger stands at debug level, so the region alone refuses the call. ClobberMemory keeps the
// compiler from carrying memory state across iterations.
void BM_DisabledRegionDebugf(benchmark::State& state) {
  zqlog::Disable(logger::debug::Proxy);
  zqlog::DebugLogger dl(newLogger({}, zqlog::LogLevelDebug), logger::debug::Proxy);
  std::string arg = "value";
  for (auto _ : state) {
    dl.Debugf("request %s took %d ms", arg, 42);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledRegionDebugf);

void BM_DisabledLevelDebugf(benchmark::State& state) {
  // Here the level refuses the call, on a logger derived with a field rather than on the root.
  auto logger = newLogger({}, zqlog::LogLevelInfo)->WithField("component", "bench");
  std::string arg = "value";
  for (auto _ : state) {
    logger->Debugf("request %s took %d ms", arg, 42);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledLevelDebugf);

// The reverse of BM_DisabledRegionDebugf: the region is on, but the logger beneath stands at info.
void BM_EnabledRegionAtInfoDebugf(benchmark::State& state) {
  zqlog::Enable(logger::debug::Queue);
  zqlog::DebugLogger dl(newLogger({}, zqlog::LogLevelInfo), logger::debug::Queue);
  for (auto _ : state) {
    dl.Debugf("request %s took %d ms", "x", 42);
    benchmark::ClobberMemory();
  }
  // Regions are switched without reference to a logger, so the setting would otherwise outlast
  // this benchmark.
  zqlog::Disable(logger::debug::Queue);
}
BENCHMARK(BM_EnabledRegionAtInfoDebugf);

void BM_TextLinesToFile(benchmark::State& state) {
  // mkdtemp writes the final name into its argument, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/halyard-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::string file = (dir / "bench.log").string();
  auto root =
      std::move(*zqlog::NewLoggerImpl({{{zqlog::LogOutputFile, file, ""}}, zqlog::LogLevelInfo, zqlog::FormatText},
                                      *zqlog::NewOutputLogBuilder(zqlog::CategoryServer, "")));
  auto logger = root->WithFields({{"component", "bench"}, {"port", 8080}, {"user", "jdoe"}});
  int64_t i = 0;
  for (auto _ : state) logger->Infof("served request %d in %s", i++, "12ms");
  // Lets the report show lines per second beside the time per line.
  state.SetItemsProcessed(state.iterations());
  // The loggers still exist here; on POSIX systems a file can be unlinked while it is open.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TextLinesToFile)->MinTime(2.0);

// Drops lines after they are formatted; the logger skips formatting for
// io::Discard() itself.
class nullWriter final : public io::Writer {
 public:
  // Reports the full length and no error, so the caller sees a complete write. DoNotOptimize makes
  // the formatted bytes count as used.
  io::IOResult Write(std::string_view p) override {
    benchmark::DoNotOptimize(p.data());
    return io::IOResult{p.size(), std::nullopt};
  }
};

// The same lines without the system call: what formatting costs.
void BM_TextLinesDiscarded(benchmark::State& state) {
  auto root = newLogger({}, zqlog::LogLevelInfo);
  root->SetOutput({std::make_shared<nullWriter>()});
  auto logger = root->WithFields({{"component", "bench"}, {"port", 8080}, {"user", "jdoe"}});
  int64_t i = 0;
  for (auto _ : state) logger->Infof("served request %d in %s", i++, "12ms");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextLinesDiscarded);

// Uses the same fields and message as BM_TextLinesDiscarded, so the two results differ by the
// format alone.
void BM_JSONLinesDiscarded(benchmark::State& state) {
  auto root = newLogger({}, zqlog::LogLevelInfo, zqlog::FormatJSON);
  root->SetOutput({std::make_shared<nullWriter>()});
  auto logger = root->WithFields({{"component", "bench"}, {"port", 8080}, {"user", "jdoe"}});
  int64_t i = 0;
  for (auto _ : state) logger->Infof("served request %d in %s", i++, "12ms");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JSONLinesDiscarded);

}  // namespace

BENCHMARK_MAIN();
