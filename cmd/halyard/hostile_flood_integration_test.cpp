// Floods a stranger can send with nothing but an address: revocations of
// guessed tokens, which may make the server hash, connections opened
// without bound from a few IPv4 addresses and one IPv6 /64, and heads that
// never end from many sources, which may take every descriptor. The
// server's CPU, a new client's answer and a kept client's connections
// beside them.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/halyard/integration_fixture.h"
#include "cmd/halyard/open_file_limit.h"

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
  ServerProcess p({"--config", writeConfig(kPublishingConfig + kDefaultHashCosts)});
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
  // (128) per source, the reserve from a half (256). The hard one as well:
  // the server raises its soft limit to it.
  constexpr rlim_t kLimit = 512;
  ServerProcess p(UnderOpenFileLimit(kLimit, kLimit, {"--config", writeConfig("[HTTP]\nListen = [::]:0\n")}),
                  SharedFilesEnv(), kPrlimit);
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
  // Each new source's ping: its answer and the seconds it took.
  auto ping = [&](std::string& replies) {
    const std::string r = capture("curl -s -m 5 -o /dev/null -w '%{http_code} %{time_total}' --interface 127.0.0." +
                                  std::to_string(probe++) + " http://127.0.0.1:" + port + "/__ping__");
    replies += " [" + r + "]";
    EXPECT_TRUE(r.starts_with("200 ")) << r;
    return r.size() > 4 ? std::stod(r.substr(4)) : 99;
  };
  // The same server's answer without a flood, on this machine as loaded now.
  std::string quietReplies;
  std::vector<double> quiet;
  for (int i = 0; i < 5; ++i) quiet.push_back(ping(quietReplies));
  std::sort(quiet.begin(), quiet.end());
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
    for (int i = 0; i < 5; ++i) took.push_back(ping(replies));
    for (std::thread& t : floods) t.join();
    for (std::string& h : held) {
      if (!h.empty() && h.back() == '\n') h.pop_back();
    }
    std::sort(took.begin(), took.end());
    std::printf("%s: new sources answered in%s (without a flood:%s); the flood held %s, %s, %s, %s (IPv4) and %s "
                "(the /64)\n",
                c.name.c_str(), replies.c_str(), quietReplies.c_str(), held[0].c_str(), held[1].c_str(),
                held[2].c_str(), held[3].c_str(), held[4].c_str());
    EXPECT_LT(took[took.size() / 2], quiet[quiet.size() / 2] + 0.1) << replies << " without a flood:" << quietReplies;
    if (c.slash64) {
      EXPECT_LE(std::stoi("0" + held[4]), 128) << "the /64 is one source under the cap";
    }
    // The flood's connections go before the next case.
    std::this_thread::sleep_for(2s);
  }
  EXPECT_TRUE(p.WaitFor(std::regex("idle ones of the largest source, closed"))) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// argv: host, port, seconds, heads per source, then the sources. Keeps that
// many connections of each source open with half a head sent, adds a line
// to each every second, and opens again those the server closes. Prints
// how many it holds at the end and how many it opened.
constexpr std::string_view kTrickler = R"PY(
import resource, select, socket, sys, time
host, port, seconds, per, sources = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5:]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = {src: {} for src in sources}
opened = 0
def drop(src, fd):
    held[src].pop(fd).close()
def sweep():
    poller = select.poll()
    owner = {}
    for src, socks in held.items():
        for fd in socks:
            poller.register(fd, select.POLLIN)
            owner[fd] = src
    for fd, _ in poller.poll(0):
        drop(owner[fd], fd)
end = time.time() + seconds
trickled = time.time()
while time.time() < end:
    for src in sources:
        if len(held[src]) >= per: continue
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((src, 0))
            s.settimeout(1)
            s.connect((host, port))
            s.send(b"GET /__ping__ HTTP/1.1\r\nHost: x\r\n")
            held[src][s.fileno()] = s
            opened += 1
        except OSError:
            s.close()
    sweep()
    if time.time() - trickled >= 1:
        trickled = time.time()
        for src, socks in held.items():
            for fd in list(socks):
                try:
                    socks[fd].send(b"X-Trickle: 1\r\n")
                except OSError:
                    drop(src, fd)
    time.sleep(0.01)
print(sum(len(socks) for socks in held.values()), opened)
)PY";

// argv: host, port, seconds, connections, source. Keeps that many
// connections and sends a ping on each every 0.3 s; prints how many of them
// the server closed after serving them, and the pings answered.
constexpr std::string_view kKeeper = R"PY(
import http.client, sys, time
host, port, seconds, n, source = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
conns = [http.client.HTTPConnection(host, port, timeout=5, source_address=(source, 0)) for _ in range(n)]
served = [False] * n
lost = answered = 0
end = time.time() + seconds
while time.time() < end:
    began = time.time()
    for i, c in enumerate(conns):
        try:
            c.request("GET", "/__ping__")
            r = c.getresponse()
            r.read()
            answered += 1
            served[i] = True
        except Exception:
            if served[i]:
                lost += 1
            served[i] = False
            c.close()
    time.sleep(max(0, 0.3 - (time.time() - began)))
print("lost=%d answered=%d" % (lost, answered))
)PY";

// Under a 1,200-descriptor limit (the server raises its soft limit to the
// hard one): 30 sources holding 30 heads each that never end, against a
// client that keeps 100 connections busy and newcomers.
TEST_F(ResolvedServer, TricklingHeadsLeaveANewcomerAndAKeptClientServed) {
  ServerProcess p(UnderOpenFileLimit(600, 1200, {"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\n")}),
                  SharedFilesEnv(), kPrlimit);
  const std::regex started("Starting HTTP server on \\S*:([0-9]+)");
  ASSERT_TRUE(p.WaitFor(started)) << p.Output();
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  for (const std::string line : {"Raised the open-file limit from 600 to 1200",
                                  R"(Resource limits: {\"nofile\":{\"soft\":1200,\"hard\":1200}})",
                                  "Past 600 connections a public listener"}) {
    EXPECT_TRUE(p.WaitForInOrder({line})) << line << "\n" << p.Output();
  }
  std::smatch m;
  const std::string out = p.Output();
  ASSERT_TRUE(std::regex_search(out, m, started));
  const std::string port = m[1].str();
  const fs::path trickler = root_ / "trickler.py", keeper = root_ / "keeper.py";
  std::ofstream(trickler) << kTrickler;
  std::ofstream(keeper) << kKeeper;
  auto ping = [&](int source) {
    const std::string r = capture("curl -s -m 5 -o /dev/null -w '%{http_code} %{time_total}' --interface 127.0.0." +
                                  std::to_string(source) + " http://127.0.0.1:" + port + "/__ping__");
    return std::pair{r, r.size() > 4 && r.starts_with("200 ") ? std::stod(r.substr(4)) : 99.0};
  };
  // The same server's answer to a newcomer without the flood.
  double quiet = 0;
  for (int i = 0; i < 3; ++i) quiet = std::max(quiet, ping(10 + i).second);

  constexpr int kSeconds = 10;
  std::string kept, trickled;
  std::thread keeping([&] {
    kept = capture("/usr/bin/python3 " + keeper.string() + " 127.0.0.1 " + port + " " + std::to_string(kSeconds + 2) +
                   " 100 127.0.0.3");
  });
  std::this_thread::sleep_for(1s);
  std::thread trickling([&] {
    std::string sources;
    for (int i = 1; i <= 30; ++i) sources += " 127.0.1." + std::to_string(i);
    trickled = capture("/usr/bin/python3 " + trickler.string() + " 127.0.0.1 " + port + " " +
                       std::to_string(kSeconds) + " 30" + sources);
  });
  // Once the heads have filled what they may, and are past their first
  // second.
  std::this_thread::sleep_for(4s);
  std::string replies;
  double slowest = 0;
  for (int i = 0; i < 5; ++i) {
    const auto [r, took] = ping(20 + i);
    replies += " [" + r + "]";
    EXPECT_TRUE(r.starts_with("200 ")) << r;
    slowest = std::max(slowest, took);
  }
  trickling.join();
  keeping.join();
  for (std::string* t : {&kept, &trickled}) {
    if (!t->empty() && t->back() == '\n') t->pop_back();
  }
  std::printf("newcomers answered in%s (%.3f s at most without the heads); the heads' sources held and opened %s; "
              "the kept client: %s\n",
              replies.c_str(), quiet, trickled.c_str(), kept.c_str());
  EXPECT_LT(slowest, quiet + 1.0) << replies;
  EXPECT_TRUE(kept.starts_with("lost=0 ")) << "the busy client's kept connections stay: " << kept;
  EXPECT_NE(kept.find(" answered="), std::string::npos) << kept;
  EXPECT_TRUE(p.WaitFor(std::regex("unfinished heads and bodies behind their rate, or idle ones of the largest source, closed"))) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
