// What the in-session helper adds to a short program: alternating runs of
// /bin/sleep 0.05 through the helper (key on a socket pair, a sealed payload,
// job files, the endpoint on loopback) and directly, in one run. Prints both
// medians and their ratio; fails when the helper's median is above 1.25
// times the direct one.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "job/session/key_channel.h"
#include "job/session/payload.h"
#include "util/spawn.h"

namespace {

using namespace halyard;
using Clock = std::chrono::steady_clock;

// Returns the wall time of one run in milliseconds, or -1 on failure. An empty payload selects the
// direct run, without key channel or pipe.
double runOnce(const std::vector<std::string>& argv, const std::string& key, const std::string& payload,
               const std::string& dir) {
  util::Command cmd;
  cmd.path = argv[0];
  cmd.args = argv;
  cmd.env = {"PATH=/usr/bin:/bin"};
  util::SpawnFiles files;
  int sp[2] = {-1, -1};
  int in[2] = {-1, -1};
  if (!payload.empty()) {
    auto ch = job::session::NewKeyChannel(key);
    // Close-on-exec keeps the pipe's write end out of the child, which would otherwise hold its
    // own stdin open and never see its end.
    if (!ch || ::pipe2(in, O_CLOEXEC) != 0) return -1;
    sp[0] = ch->serverEnd;
    sp[1] = ch->helperEnd;
    files.stdin_fd = in[0];
    files.extra = {sp[1]};
  }
  cmd.dir = dir;
  // The channel and pipe are made before the clock starts; spawning, handing over the payload and
  // waiting are timed.
  auto start = Clock::now();
  auto pid = util::Spawn(cmd, files);
  if (!payload.empty()) {
    ::close(in[0]);
    ::close(sp[1]);
    // Written after the spawn, when the child can drain the pipe. The parent's copy of the read
    // end is already closed, so a dead child causes an error, not a hang; main ignores SIGPIPE for
    // this.
    if (::write(in[1], payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) return -1;
    ::close(in[1]);
  }
  if (!pid) {
    std::fprintf(stderr, "%s\n", pid.error().Message().c_str());
    return -1;
  }
  Status st = util::Wait(*pid);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The server end stays open until the child has exited.
  if (sp[0] >= 0) ::close(sp[0]);
  if (!st) {
    std::fprintf(stderr, "run failed: %s\n", st.error().Message().c_str());
    return -1;
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With the default 40 rounds this averages the 20th and 21st values.
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  ::signal(SIGPIPE, SIG_IGN);
  const std::string key(32, 'k');
  // The payload is sealed with the same key that runOnce passes over the channel.
  auto enc = job::session::NewEncrypter(key);
  if (!enc) return 2;
  job::session::InputPayload payload;
  if (!job::session::HalyardSessionAdd(Context::Background(), **enc, payload, {{"SECRET", "value"}})) return 2;
  const std::string text = payload.JSON();
  const std::string dir = std::filesystem::temp_directory_path() / "halyard-session-overhead";
  std::filesystem::create_directories(dir);

  const std::vector<std::string> direct = {"/bin/sleep", "0.05"};
  // Descriptor 3 must be where the first entry of files.extra lands in the child. The command
  // after the double dash must equal the direct one.
  const std::vector<std::string> helper = {HALYARD_SESSION_BINARY, "-d", dir, "-p", "-key-fd", "3", "-a",
                                           "127.0.0.1:0", "-g", "1", "-i", "120", "--", "/bin/sleep", "0.05"};
  std::vector<double> withHelper, without;
  for (int i = 0; i < rounds; ++i) {
    double h = runOnce(helper, key, text, dir);
    double d = runOnce(direct, key, "", dir);
    if (h < 0 || d < 0) return 2;
    withHelper.push_back(h);
    without.push_back(d);
  }
  std::filesystem::remove_all(dir);
  const double mh = median(withHelper), md = median(without);
  std::printf("rounds %d: helper median %.2f ms, direct median %.2f ms, ratio %.3f\n", rounds, mh, md, mh / md);
  // With a direct median of 52 ms the helper may take up to 65 ms.
  return mh <= 1.25 * md ? 0 : 1;
}
