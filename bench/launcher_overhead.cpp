// What the job launcher adds to a job's start-to-exit: alternating runs of
// /bin/true beneath the in-session helper through the launcher runner (our
// launcher over TLS, its plug-in, cellwarden) and through the native runner
// (cellwarden started by this process), rows on SQLite, in one run. Prints
// both medians; fails when the launcher's is more than 150 ms above the
// native one. Needs root and the nobody account.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "job/runners/launcher.h"
#include "job/runners/native.h"
#include "keysmith/crypt/crypter.h"
#include "launcher/testing/local_launcher.h"
#include "store/app_record.h"
#include "store/store.h"

namespace {

using namespace halyard;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Sorts its own copy, so the caller's samples keep their order. For an even count this is the
// upper of the two middle values, not their mean: with 20 rounds it returns v[10], the 11th
// smallest. The vector must hold at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Tries a hard link first, which copies no data, and falls back to a copy when linking fails, as
// it does across file systems. A hard link shares its inode with the source, so the mode set at
// the end then applies to the source file too.
void place(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

}  // namespace

int main(int argc, char** argv) {
  // The exit status is 2 when the setup or a job fails, 1 when the goal is missed and 0 when it is
  // met.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root\n");
    return 2;
  }
  // The process id keeps concurrent runs in separate trees. The root is opened to 0755 below
  // because the jobs run as nobody and must be able to pass through it.
  const std::string root = (fs::temp_directory_path() / ("halyard-launcher-overhead-" + std::to_string(::getpid())));
  fs::create_directories(root + "/ext");
  fs::create_directories(root + "/db");
  ::chmod(root.c_str(), 0755);
  place(HALYARD_CELLWARDEN_BINARY, root + "/ext/cellwarden");
  place(HALYARD_SESSION_BINARY, root + "/ext/halyard-session");
  ::setenv("HALYARD", root.c_str(), 1);
  // The launcher and the configuration are both given this same key.
  const std::string key(32, 'k');

  store::StoreOptions opts;
  opts.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
  opts.DataDir = root + "/data";
  opts.SQLite.Dir = root + "/db";
  opts.Database.Provider = "SQLite";
  opts.KeyId = [] {
    return keysmith::crypt::KeyIdentifier{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                          "0123456789abcdef"};
  };
  auto st = store::HalyardStore("sqlite3", opts);
  if (!st) {
    std::fprintf(stderr, "store: %s\n", st.error().Message().c_str());
    return 2;
  }
  store::AppRecord app;
  if (auto s = (*st)->Get(app, (*st)->Rebind("INSERT INTO apps (name, principal_id) VALUES (?, 1) RETURNING *"),
                          "overhead");
      !s) {
    std::fprintf(stderr, "app: %s\n", s.error().Message().c_str());
    return 2;
  }
  // These directories have to agree with the store's DataDir and with the job paths that runOnce
  // builds under root.
  auto cfg = *config::NewDefaultConfiguration();
  cfg->Server.DataDir = root + "/data";
  cfg->Server.jobsDir = root + "/data/jobs";
  cfg->Server.NodeName = "bench";
  cfg->SetSessionPayloadKey(key);
  config::SetConfig(cfg);

  auto launcher = launcher::testing::StartLocalLauncher(HALYARD_LAUNCHER_BINARY, HALYARD_LOCAL_LAUNCHER_BINARY,
                                                        root + "/ext/cellwarden", key);
  if (!launcher) {
    std::fprintf(stderr, "launcher: %s\n", launcher.error().Message().c_str());
    return 2;
  }
  auto viaLauncher = job::runners::NewLauncherRunner(*st, nullptr, (*launcher)->ctx->Config, (*launcher)->ctx->Client);
  auto native = job::runners::NewNativeRunner(*st, nullptr, nullptr, nullptr);

  int n = 0;
  auto runOnce = [&](job::runners::ProcessRunner& runner) -> double {
    char keyText[17];
    // One letter, 15 digits and the terminator fill the 17 bytes exactly: n = 7 gives
    // "b000000000000007". The counter runs across both runners, so no two jobs share a key or a
    // directory.
    std::snprintf(keyText, sizeof keyText, "b%015d", n++);
    const std::string dir = root + "/data/jobs/" + std::to_string(app.Id) + "/" + keyText;
    fs::create_directories(dir);
    // Directories are created under the umask, so the parents' modes are set explicitly to let the
    // job's account traverse them.
    for (const std::string& d : {root + "/data", root + "/data/jobs", root + "/data/jobs/" + std::to_string(app.Id)}) {
      ::chmod(d.c_str(), 0755);
    }
    // The parents stay with root; just the job's own directory changes hands. A negative result
    // marks failure, which no measured duration can be confused with.
    if (::chown(dir.c_str(), 65534, 65534) != 0) return -1;
    job::runners::JobIdentity id;
    id.AppId = app.Id;
    id.SharedGroup = "nogroup";
    id.JobKey = store::storetypes::JobKey(keyText);
    launcher::Job job = launcher::NewJob("overhead", "Local", "", "nobody");
    job.WorkingDirectory = dir;
    job.Exe = root + "/ext/halyard-session";
    job.Args = std::vector<std::string>{"-d", dir, "-a", "127.0.0.1:0", "-p", "-key-fd", "3", "/bin/true"};
    job.Environment.values = std::vector<launcher::EnvironmentValue>{{"PATH", "/usr/bin:/bin"}};
    job.Stdin = R"({"Environment":null,"Stdin":""})";
    auto log = job::jogger::NewLogger();
    // The clock starts after the directories and the job description are ready, so it covers Start
    // up to the observed exit.
    const auto start = Clock::now();
    auto proc = runner.Start(log, id, job, {});
    // The exit code is read only once the wait of at most 30 seconds has succeeded.
    if (!proc || !(*proc)->WaitDone(std::chrono::seconds(30)) || (*proc)->ExitCode() != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  std::vector<double> throughLauncher, directly;
  // Running both in each round spreads drift in the machine's load over the two sets of samples
  // alike.
  for (int i = 0; i < rounds; ++i) {
    const double l = runOnce(*viaLauncher);
    const double d = runOnce(*native);
    if (l < 0 || d < 0) {
      std::fprintf(stderr, "a job failed in round %d\n", i);
      return 2;
    }
    throughLauncher.push_back(l);
    directly.push_back(d);
  }
  // The launcher is released before the tree that holds its cellwarden binary is deleted.
  launcher->reset();
  fs::remove_all(root);
  const double ml = median(throughLauncher), mn = median(directly);
  std::printf("rounds %d: launcher runner median %.1f ms, native runner median %.1f ms, difference %.1f ms (goal <= 150)\n",
              rounds, ml, mn, ml - mn);
  // Medians of 210 ms and 80 ms differ by 130 and pass; 240 ms and 80 ms differ by 160 and give
  // exit status 1.
  return ml <= mn + 150 ? 0 : 1;
}
