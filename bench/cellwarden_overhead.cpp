// What the sandbox helper adds to a program's start-to-exit: alternating runs
// of /bin/true through cellwarden, with arguments of the kind the server gives
// it (user namespace, ten bind mounts, a working directory, a small profile
// on standard input whose TMPDIR is one of the mounts), and a bare fork/exec
// of it, in one run. Prints both medians and their ratio; fails when the
// helper's median is above 3.5 times the bare one. Needs root and the nobody
// account; bench/cellwarden_start.sh runs it on a host holding many processes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "util/spawn.h"

namespace {

using namespace halyard;
using Clock = std::chrono::steady_clock;

double runOnce(const std::vector<std::string>& argv, const std::string& input) {
  util::Command cmd;
  cmd.path = argv[0];
  cmd.args = argv;
  cmd.env = {"PATH=/usr/bin:/bin"};
  util::SpawnFiles files;
  int in[2] = {-1, -1};
  if (!input.empty()) {
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    files.stdin_fd = in[0];
  }
  auto start = Clock::now();
  auto pid = util::Spawn(cmd, files);
  if (!input.empty()) {
    ::close(in[0]);
    if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
    ::close(in[1]);
  }
  if (!pid) {
    std::fprintf(stderr, "%s\n", pid.error().Message().c_str());
    return -1;
  }
  Status st = util::Wait(*pid);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!st) {
    std::fprintf(stderr, "run failed: %s\n", st.error().Message().c_str());
    return -1;
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  ::signal(SIGPIPE, SIG_IGN);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root\n");
    return 2;
  }
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "halyard-cellwarden-overhead";
  std::filesystem::remove_all(dir);
  std::vector<std::string> helper = {HALYARD_CELLWARDEN_BINARY, "-U", "nobody", "-G", "nogroup", "--userns"};
  for (int i = 0; i < 10; ++i) {
    auto src = dir / ("src" + std::to_string(i)), dst = dir / ("dst" + std::to_string(i));
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(dst);
    helper.push_back("-M");
    helper.push_back(src.string() + ":" + dst.string() + (i % 2 == 0 ? ":ro" : ""));
  }
  helper.insert(helper.end(), {"-W", dir.string(), "--", "/bin/true"});
  // As for a job, TMPDIR is one of the mounts: the helper makes it /tmp.
  const std::string profile =
      R"({"context":{"username":"","project":"","id":""},"password":"","executablePath":"",)"
      R"("config":{"args":[],"environment":{"PATH":"/usr/bin:/bin","TMPDIR":")" + (dir / "dst1").string() +
      R"("},"stdInput":"","stdStreamBehavior":2,)"
      R"("priority":0,"memoryLimitBytes":0,"stackLimitBytes":0,"userProcessesLimit":0,"cpuLimit":0,)"
      R"("niceLimit":0,"filesLimit":0,"cpuAffinity":[]}})";
  const std::vector<std::string> bare = {"/bin/true"};
  std::vector<double> withHelper, without;
  for (int i = 0; i < rounds; ++i) {
    double h = runOnce(helper, profile);
    double d = runOnce(bare, "");
    if (h < 0 || d < 0) return 2;
    withHelper.push_back(h);
    without.push_back(d);
  }
  std::filesystem::remove_all(dir);
  const double mh = median(withHelper), md = median(without);
  constexpr double kGoal = 3.5;
  std::printf("rounds %d: cellwarden median %.3f ms, bare median %.3f ms, ratio %.2f (goal at most %.1f)\n", rounds,
              mh, md, mh / md, kGoal);
  return mh <= kGoal * md ? 0 : 1;
}
