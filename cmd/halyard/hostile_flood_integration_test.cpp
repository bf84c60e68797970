// Floods a stranger can send with nothing but an address: revocations of
// guessed tokens, which may make the server hash, and connections opened
// without bound from a few IPv4 addresses and one IPv6 /64, which may take
// every descriptor. The server's CPU and a new client's answer beside them.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

// The cores the server used over window.
double coresOver(pid_t pid, std::chrono::milliseconds window) {
  const double before = cpuSeconds(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (cpuSeconds(pid) - before) / wall;
}

TEST_F(ResolvedServer, ConcurrentRevocationsOfGuessedTokensHashOnAtMostOneCore) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string reg = capture("curl -s -X POST -H 'Content-Type: application/json' --data "
                                  "'{\"client_name\":\"Guesser\",\"redirect_uris\":[\"http://127.0.0.1:5555/cb\"]}' " +
                                  s->base + "/oauth/v1/register");
  const std::string client = jsonField(reg, "client_id");
  ASSERT_FALSE(client.empty()) << reg;
  const fs::path script = root_ / "revoker.py";
  std::ofstream(script) << kGuessingRevoker;

  const double idle = coresOver(p.Pid(), 3s);
  constexpr int kClients = 100;
  constexpr int kSeconds = 12;
  std::string counts;
  std::thread flood([&] {
    counts = capture("/usr/bin/python3 " + script.string() + " " + s->base + " " + client + " " +
                     s->key.substr(s->key.size() - 4) + " " + std::to_string(kClients) + " " +
                     std::to_string(kSeconds));
  });
  // Past the first round of checks, over the steady part of the flood.
  std::this_thread::sleep_for(2s);
  const double flooded = coresOver(p.Pid(), 8s);
  const std::string ping = capture("curl -s -o /dev/null -w '%{http_code} %{time_total}' " + s->base + "/__ping__");
  flood.join();
  if (!counts.empty() && counts.back() == '\n') counts.pop_back();
  std::printf("server CPU: %.2f cores idle, %.2f cores during %d concurrent revocations of guessed tokens (%s); "
              "a ping meanwhile: %s\n",
              idle, flooded, kClients, counts.c_str(), ping.c_str());
  EXPECT_LE(flooded - idle, 1.0) << counts;
  EXPECT_NE(counts.find("200="), std::string::npos) << "some guesses were checked and answered as RFC 7009 says";
  EXPECT_EQ(counts.find("error="), std::string::npos) << counts;
  EXPECT_TRUE(ping.starts_with("200 ")) << ping;
}

// argv: host, port, seconds, then the source addresses. Opens connections
// from the sources in turn, as fast as they are taken, and holds them
// without a request; drops those the server closes. Prints how many it
// holds at the end.
constexpr std::string_view kOpener = R"PY(
import resource, select, socket, sys, time
host, port, seconds, sources = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4:]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
family = socket.AF_INET6 if ":" in host else socket.AF_INET
held = {}
def sweep():
    poller = select.poll()
    for fd in held: poller.register(fd, select.POLLIN)
    for fd, _ in poller.poll(0):
        s = held.pop(fd)
        s.close()
end = time.time() + seconds
i = 0
while time.time() < end:
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        s.bind((sources[i % len(sources)], 0))
        s.settimeout(1)
        s.connect((host, port))
        held[s.fileno()] = s
    except OSError:
        s.close()
        time.sleep(0.01)
    i += 1
    if i % 64 == 0:
        sweep()
time.sleep(0.5)
sweep()
print(len(held))
)PY";

// One IPv6 /64 reached over a veth pair from a network namespace of its
// own: the host side holds ::1, the namespace ::2 and the sources.
class Slash64 {
 public:
  Slash64() : ns_("hyfl" + std::to_string(::getpid())), host_("hyfa" + std::to_string(::getpid())) {
    const std::string peer = "hyfb" + std::to_string(::getpid());
    std::string setUp = "ip netns add " + ns_ + " && ip link add " + host_ + " type veth peer name " + peer +
                        " && ip link set " + peer + " netns " + ns_ + " && ip addr add " + kPrefix +
                        "1/64 dev " + host_ + " nodad && ip link set " + host_ + " up && " + inNs() +
                        "ip link set lo up && " + inNs() + "ip link set " + peer + " up";
    for (int i = 0; i < 16; ++i) {
      const std::string a = kPrefix + std::to_string(100 + i);
      sources_.push_back(a);
      setUp += " && " + inNs() + "ip addr add " + a + "/64 dev " + peer + " nodad";
    }
    made_ = run(setUp + " >/dev/null 2>&1") == 0;
  }
  ~Slash64() { run("ip link del " + host_ + " >/dev/null 2>&1; ip netns del " + ns_ + " >/dev/null 2>&1"); }
  bool Made() const { return made_; }
  std::string inNs() const { return "ip netns exec " + ns_ + " "; }
  std::string Server() const { return std::string(kPrefix) + "1"; }
  const std::vector<std::string>& Sources() const { return sources_; }

 private:
  static constexpr const char* kPrefix = "fd00:5eed:1:2::";
  std::string ns_, host_;
  std::vector<std::string> sources_;
  bool made_ = false;
};

TEST_F(ResolvedServer, ANewSourceIsAnsweredWhateverAFewSourcesHold) {
  Slash64 net;
  ASSERT_TRUE(net.Made()) << "ip netns and veth need root";
  // A small descriptor limit, so that a small flood reaches it: a quarter
  // (128) per source, the reserve from a half (256).
  constexpr rlim_t kLimit = 512;
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit lowered = was;
  lowered.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ServerProcess p({"--config", writeConfig("[HTTP]\nListen = [::]:0\n")});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  const std::regex started("Starting HTTP server on \\S*:([0-9]+)");
  ASSERT_TRUE(p.WaitFor(started)) << p.Output();
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  std::smatch m;
  const std::string out = p.Output();
  ASSERT_TRUE(std::regex_search(out, m, started));
  const std::string port = m[1].str();
  const fs::path script = root_ / "opener.py";
  std::ofstream(script) << kOpener;

  const struct {
    std::string name;
    bool slash64;
  } cases[] = {{"four IPv4 sources", false}, {"four IPv4 sources and an IPv6 /64", true}};
  int probe = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kSeconds = 8;
    std::vector<std::string> held(5);
    std::vector<std::thread> floods;
    for (int i = 0; i < 4; ++i) {
      floods.emplace_back([&, i] {
        held[i] = capture("/usr/bin/python3 " + script.string() + " 127.0.0.1 " + port + " " +
                          std::to_string(kSeconds) + " 127.0.0." + std::to_string(2 + i));
      });
    }
    if (c.slash64) {
      floods.emplace_back([&] {
        std::string sources;
        for (const std::string& a : net.Sources()) sources += " " + a;
        held[4] = capture(net.inNs() + "/usr/bin/python3 " + script.string() + " " + net.Server() + " " + port + " " +
                          std::to_string(kSeconds) + sources);
      });
    }
    // Once the flood has filled what it may.
    std::this_thread::sleep_for(4s);
    std::vector<double> took;
    std::string replies;
    for (int i = 0; i < 5; ++i, ++probe) {
      const std::string r = capture("curl -s -m 5 -o /dev/null -w '%{http_code} %{time_total}' --interface 127.0.0." +
                                    std::to_string(probe) + " http://127.0.0.1:" + port + "/__ping__");
      replies += " [" + r + "]";
      EXPECT_TRUE(r.starts_with("200 ")) << r;
      took.push_back(r.size() > 4 ? std::stod(r.substr(4)) : 99);
    }
    for (std::thread& t : floods) t.join();
    for (std::string& h : held) {
      if (!h.empty() && h.back() == '\n') h.pop_back();
    }
    std::sort(took.begin(), took.end());
    std::printf("%s: new sources answered in%s; the flood held %s, %s, %s, %s (IPv4) and %s (the /64)\n",
                c.name.c_str(), replies.c_str(), held[0].c_str(), held[1].c_str(), held[2].c_str(), held[3].c_str(),
                held[4].c_str());
    EXPECT_LT(took[took.size() / 2], 0.1) << replies;
    if (c.slash64) {
      EXPECT_LE(std::stoi("0" + held[4]), 128) << "the /64 is one source under the cap";
    }
    // The flood's connections go before the next case.
    std::this_thread::sleep_for(2s);
  }
  EXPECT_TRUE(p.WaitFor(std::regex("idle ones of the largest source closed"))) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
