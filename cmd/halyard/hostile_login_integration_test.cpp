// Password guessing and password length against the real server: a flood
// of wrong passwords for one account from one address neither slows the
// account's owner at another address nor lets its own guesses past the
// failed-login hold; a flood of made-up names from the owner's own address,
// or from behind the front proxy, slows neither a client that signed in
// before (also one that kept its cookies as a browser does on plain HTTP)
// nor another client behind the proxy; wrong passwords for one account from
// many addresses are bounded while its owner with a device token signs in,
// and past them no password of the account is checked, also after a
// restart; guessed revocations leave a client's revocation of its own token
// through, also of one made before a restart; passwords over bcrypt's limit
// are refused by name.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/halyard/front_nginx.h"
#include "cmd/halyard/integration_fixture.h"
#include "cmd/halyard/open_file_limit.h"
#include "store/testing/pg_cluster.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

const std::string kJSONType = " -H 'Content-Type: application/json' ";

struct Answer {
  std::string reply;
  double seconds = 0;  // from the common start
  double took = 0;     // from its own start
};

// A login of user with password from the loopback address from, begun at
// start + delay: the login form's, or with basic HTTP Basic credentials on
// the API; extra: more curl arguments.
Answer loginAt(const std::string& base, const std::string& user, const std::string& password,
               std::chrono::steady_clock::time_point start, std::chrono::milliseconds delay = 0ms,
               const std::string& from = "127.0.0.1", bool basic = false, const std::string& extra = "") {
  std::this_thread::sleep_until(start + delay);
  const auto began = std::chrono::steady_clock::now();
  Answer a;
  const std::string curl = "curl -s -i --interface " + from + " " + extra + " ";
  a.reply = basic ? capture(curl + "-u '" + user + ":" + password + "' " + base + "/__api__/v1/user")
                  : capture(curl + "-X POST" + kJSONType + "--data '{\"username\":\"" + user + "\",\"password\":\"" +
                            password + "\"}' " + base + "/__login__");
  const auto now = std::chrono::steady_clock::now();
  a.seconds = std::chrono::duration<double>(now - start).count();
  a.took = std::chrono::duration<double>(now - began).count();
  return a;
}

TEST_F(ResolvedServer, AFloodOfGuessesFromOneAddressHoldsUpNeitherTheOwnerElsewhereNorItsOwnHolds) {
  ServerProcess p({"--config",
                   writeConfig(kPublishingConfig + "[Password]\nBcryptCost = 4\n[Authentication]\nBasicAuth = true\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);

  const std::string tooLong(73, 'x');
  const struct {
    std::string name, reply;
  } refused[] = {
      {"login", loginAt(s->base, "boss", tooLong, std::chrono::steady_clock::now()).reply},
      {"user creation",
       s->PostJSON("/__api__/v1/users", "{\"username\":\"lena\",\"email\":\"lena@example.com\",\"password\":\"" +
                                            tooLong + "\",\"user_role\":\"viewer\",\"__confirmed\":true}")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.reply;
    EXPECT_NE(c.reply.find("\"code\":25,"), std::string::npos) << c.reply;
    EXPECT_NE(c.reply.find("The password must be at most 72 bytes."), std::string::npos) << c.reply;
  }

  const std::string db = (root_ / "data" / "db" / "halyard.db").string();
  auto failures = [&] {
    return std::stoi(
        capture("sqlite3 " + db + " \"SELECT COUNT(*) FROM audit_logs WHERE action = 'user_login_failure'\""));
  };
  // Each way in, from the owner's address with no flood, then during one of
  // wrong passwords for the same account from another address per way.
  struct Way {
    std::string name;
    bool basic;
    std::string flooder;
    Answer quiet, flooded;
    std::vector<Answer> wrong;
  };
  std::vector<Way> ways = {{"login form", false, "127.0.0.2", {}, {}, {}}, {"HTTP Basic", true, "127.0.0.3", {}, {}, {}}};
  for (Way& w : ways) w.quiet = loginAt(s->base, "boss", kPassword, std::chrono::steady_clock::now(), 0ms, "127.0.0.1", w.basic);

  constexpr int kFlood = 20;
  // The attempt whose turn it is and those waiting behind it.
  constexpr int kInLine = 1 + 8;
  const int failuresBefore = failures();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (Way& w : ways) {
    w.wrong.resize(kFlood);
    for (int i = 0; i < kFlood; ++i) {
      clients.emplace_back([&, i] {
        w.wrong[i] = loginAt(s->base, "boss", "guess-" + std::to_string(i), start, 0ms, w.flooder, w.basic);
      });
    }
    clients.emplace_back([&] { w.flooded = loginAt(s->base, "BOSS", kPassword, start, 300ms, "127.0.0.1", w.basic); });
  }
  for (std::thread& t : clients) t.join();

  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    for (const Answer* a : {&w.quiet, &w.flooded}) {
      EXPECT_TRUE(a->reply.starts_with("HTTP/1.1 200 OK\r\n")) << a->reply;
    }
    EXPECT_LT(w.flooded.took, w.quiet.took + 1.0) << "the owner's right password waited for nobody's guesses";
    std::vector<double> answered;
    for (const Answer& a : w.wrong) {
      EXPECT_TRUE(a.reply.starts_with("HTTP/1.1 401 ")) << a.reply;
      EXPECT_NE(a.reply.find("\"code\":30,"), std::string::npos) << a.reply;
      answered.push_back(a.seconds);
    }
    std::sort(answered.begin(), answered.end());
    EXPECT_LT(answered[kFlood - kInLine - 1], 5.5) << "those past the line's places were refused after their own hold";
    EXPECT_GE(answered.back(), (kInLine - 1) * 2.0) << "each guess in line waited a hold after the one before";
    std::printf("%s: the owner's right password took %.3f s without a flood and %.3f s during %d wrong ones from %s, "
                "whose answers came from %.1f s to %.1f s\n",
                w.name.c_str(), w.quiet.took, w.flooded.took, kFlood, w.flooder.c_str(), answered.front(),
                answered.back());
  }
  // Only form logins write the failure's audit entry.
  const int checked = failures() - failuresBefore;
  EXPECT_GE(checked, kInLine);
  EXPECT_LT(checked, kFlood) << "the guesses past the line's places were refused unchecked";

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << "the server ran to its orderly end\n" << p.Output();
}

// Logins of n made-up names at once from the loopback address from, all
// sent before any is answered (curl's parallel transfers, each with its own
// connection); forwarded: an X-Forwarded-For value. The status codes, one a
// line.
std::string floodOfNames(const std::string& base, const fs::path& file, int n, const std::string& from, bool basic,
                         const std::string& forwarded = "") {
  {
    std::ofstream k(file);
    for (int i = 0; i < n; ++i) {
      const std::string name = "ghost-" + std::to_string(i);
      k << "interface = \"" << from << "\"\noutput = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\n";
      if (!forwarded.empty()) k << "header = \"X-Forwarded-For: " << forwarded << "\"\n";
      if (basic) {
        k << "url = \"" << base << "/__api__/v1/user\"\nuser = \"" << name << ":guess\"\n";
      } else {
        k << "url = \"" << base << "/__login__\"\nheader = \"Content-Type: application/json\"\n"
          << "data = \"{\\\"username\\\":\\\"" << name << "\\\",\\\"password\\\":\\\"guess\\\"}\"\n";
      }
      if (i + 1 < n) k << "next\n";
    }
  }
  return capture("curl -s --no-progress-meter -Z --parallel-immediate --parallel-max " + std::to_string(n) + " -K " + file.string());
}

// The cookies of a sign-in's reply as a browser keeps them on plain HTTP,
// as a Cookie value: those marked SameSite=None without Secure are dropped
// (current Chromium), as are deletions.
std::string keptOnPlainHTTP(const std::string& reply) {
  std::string kept;
  static const std::regex setCookie("Set-Cookie: ([^=\r]+)=([^;\r]*)([^\r]*)\r\n");
  for (auto it = std::sregex_iterator(reply.begin(), reply.end(), setCookie); it != std::sregex_iterator(); ++it) {
    const std::string attributes = (*it)[3];
    if (attributes.find("SameSite=None") != std::string::npos && attributes.find("Secure") == std::string::npos) continue;
    if (attributes.find("Max-Age=0") != std::string::npos) continue;
    kept += (kept.empty() ? "" : "; ") + (*it)[1].str() + "=" + (*it)[2].str();
  }
  return kept;
}

// A probe's extra arguments that stand for the cookies its own first
// sign-in left as a browser keeps them on plain HTTP.
const std::string kAsABrowserKeeps = "as a browser keeps them";

// Every refused form sign-in writes its audit row, as the owner's writes
// hers: on a disk other cases keep busy, hundreds of commits ahead of hers
// count in her wait. The flood cases keep their SQLite database in memory,
// in this folder (removed with it); what they judge is the gate's lines.
struct MemoryDir {
  std::string path = "/dev/shm/halyard-flood-XXXXXX";
  MemoryDir() {
    if (::mkdtemp(path.data()) == nullptr) path.clear();
  }
  ~MemoryDir() {
    if (!path.empty()) fs::remove_all(path);
  }
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;
};

// The flood comes from the owner's own address and, through the front
// proxy, from an attacker's forwarded address; the owner signs in from a
// client that signed in before (its device token) and, behind the proxy,
// from a first-time client.
TEST_F(ResolvedServer, AFloodOfMadeUpNamesHoldsUpNeitherASignedInClientNorAnotherClientBehindTheProxy) {
  MemoryDir db;
  ASSERT_FALSE(db.path.empty());
  std::string config = kPublishingConfig + "[Password]\nBcryptCost = 4\n[Authentication]\nBasicAuth = true\n"
                       "[Metrics]\nPrometheusListen = 127.0.0.1:0\n[Logging]\nAccessLog = STDOUT\n[SQLite]\nDir = " +
                       db.path + "\n";
  const std::string listen = "[HTTP]\nListen = 127.0.0.1:0\n";
  ASSERT_NE(config.find(listen), std::string::npos);
  config.replace(config.find(listen), listen.size(), listen + "FrontProxy = 127.0.0.5\n");
  ServerProcess p({"--config", writeConfig(config)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string metricsPort = httpPort(p, "Prometheus metrics");
  ASSERT_FALSE(metricsPort.empty()) << p.Output();
  ASSERT_TRUE(p.WaitForInOrder(
      {"Client addresses of requests from the front proxies [127.0.0.5] are read from X-Forwarded-For"}))
      << p.Output();

  constexpr int kFlood = 300;
  struct Probe {
    std::string name, from, extra;
    int status;
  };
  struct Way {
    std::string name;
    bool basic;
    std::vector<Probe> probes;
  };
  const std::string formJar = "-c " + (root_ / "form.jar").string() + " -b " + (root_ / "form.jar").string();
  const std::string basicJar = "-c " + (root_ / "basic.jar").string() + " -b " + (root_ / "basic.jar").string();
  const std::string behind = "-H 'X-Forwarded-For: 203.0.113.9'";
  std::vector<Way> ways = {
      {"login form", false,
       {{"a client that signed in before, at the flood's address", "127.0.0.1", formJar, 200},
        {"a browser that signed in before, at the flood's address", "127.0.0.1", kAsABrowserKeeps, 200},
        {"a first-time client behind the proxy", "127.0.0.5", behind, 200},
        {"a first-time client at the flood's address", "127.0.0.1", "", 401}}},
      {"HTTP Basic", true,
       {{"a client that signed in before, at the flood's address", "127.0.0.1", basicJar, 200},
        {"a first-time client behind the proxy", "127.0.0.5", behind, 200}}},
  };
  for (Way& w : ways) {
    SCOPED_TRACE(w.name);
    // The sign-ins that leave the clients their device tokens.
    for (Probe& probe : w.probes) {
      if (probe.status != 200) continue;
      const bool browser = probe.extra == kAsABrowserKeeps;
      const Answer first = loginAt(s->base, "boss", kPassword, std::chrono::steady_clock::now(), 0ms, probe.from,
                                   w.basic, browser ? "" : probe.extra);
      EXPECT_TRUE(first.reply.starts_with("HTTP/1.1 200 OK\r\n")) << first.reply;
      EXPECT_EQ(first.reply.find("Set-Cookie: halyard-device=") != std::string::npos, true) << first.reply;
      if (browser) {
        const std::string kept = keptOnPlainHTTP(first.reply);
        EXPECT_NE(kept.find("halyard-device"), std::string::npos) << "the browser kept its device token: " << kept;
        probe.extra = "-H 'Cookie: " + kept + "'";
      }
    }
    std::vector<Answer> quiet, flooded(w.probes.size());
    for (const Probe& probe : w.probes) {
      quiet.push_back(loginAt(s->base, "boss", kPassword, std::chrono::steady_clock::now(), 0ms, probe.from, w.basic,
                              probe.extra));
    }
    const auto start = std::chrono::steady_clock::now();
    std::string direct, proxied;
    std::thread floodDirect([&] { direct = floodOfNames(s->base, root_ / "direct.curl", kFlood, "127.0.0.1", w.basic); });
    std::thread floodProxied([&] {
      proxied = floodOfNames(s->base, root_ / "proxied.curl", kFlood, "127.0.0.5", w.basic, "198.51.100.7");
    });
    std::vector<std::thread> probes;
    for (size_t i = 0; i < w.probes.size(); ++i) {
      probes.emplace_back([&, i] {
        const Probe& probe = w.probes[i];
        flooded[i] = loginAt(s->base, "BOSS", kPassword, start, 1000ms, probe.from, w.basic, probe.extra);
      });
    }
    for (std::thread& t : probes) t.join();
    floodDirect.join();
    floodProxied.join();

    for (const std::string* codes : {&direct, &proxied}) {
      EXPECT_EQ(std::count(codes->begin(), codes->end(), '\n'), kFlood);
      EXPECT_EQ(std::count(codes->begin(), codes->end(), '4'), kFlood) << "every made-up name got 401: " << *codes;
    }
    for (size_t i = 0; i < w.probes.size(); ++i) {
      const Probe& probe = w.probes[i];
      SCOPED_TRACE(probe.name);
      EXPECT_TRUE(flooded[i].reply.starts_with("HTTP/1.1 " + std::to_string(probe.status) + " ")) << flooded[i].reply;
      if (probe.status != 200) continue;
      EXPECT_TRUE(quiet[i].reply.starts_with("HTTP/1.1 200 OK\r\n")) << quiet[i].reply;
      EXPECT_LT(flooded[i].took, quiet[i].took + 1.0) << "the owner's right password waited for nobody's names";
      std::printf("%s, %s: the right password took %.3f s without a flood and %.3f s during two of %d names\n",
                  w.name.c_str(), probe.name.c_str(), quiet[i].took, flooded[i].took, kFlood);
    }
  }

  // Each source's refusals make one line once they stop, and the metric.
  // The output is long: searched as plain text.
  for (const std::string source : {"127.0.0.1", "198.51.100.7"}) {
    EXPECT_TRUE(p.WaitForInOrder({"Refused unchecked login attempts from " + source + ": ",
                                  " with too many accounts in progress"},
                                 30s))
        << source;
  }
  EXPECT_TRUE(p.WaitForInOrder({"\n203.0.113.9 - - ["})) << "the access log names the client behind the proxy";
  const std::string scrape = capture("curl -s http://127.0.0.1:" + metricsPort + "/metrics");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(scrape, m,
                                std::regex("halyard_http_login_refused_unchecked_total\\{reason=\"too_many_accounts\"\\} "
                                           "([0-9]+)")))
      << scrape;
  EXPECT_GE(std::stoi(m[1]), 2 * (kFlood - 128));

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << "the server ran to its orderly end\n" << p.Output();
}

// One wrong password for user from each of n loopback addresses, all sent
// before any is answered; the status codes, one a line.
std::string guessesFromAddresses(const std::string& base, const fs::path& file, int n, const std::string& user) {
  {
    std::ofstream k(file);
    for (int i = 0; i < n; ++i) {
      k << "interface = \"127.0." << 2 + i / 250 << "." << 1 + i % 250 << "\"\noutput = \"/dev/null\"\n"
        << "write-out = \"%{http_code}\\n\"\nurl = \"" << base << "/__login__\"\n"
        << "header = \"Content-Type: application/json\"\n"
        << "data = \"{\\\"username\\\":\\\"" << user << "\\\",\\\"password\\\":\\\"guess-" << i << "\\\"}\"\n";
      if (i + 1 < n) k << "next\n";
    }
  }
  return capture("curl -s --no-progress-meter -Z --parallel-immediate --parallel-max " + std::to_string(n) + " -K " +
                 file.string());
}

// argv: base url, the administrator's cookie jar. Registers a client, has
// the administrator authorise it and prints the client's id and its access
// token.
constexpr std::string_view kAuthorisedClient = R"PY(
import http.cookiejar, sys
import requests
from authlib.common.security import generate_token
from authlib.integrations.requests_client import OAuth2Session
base, jar = sys.argv[1:3]
meta = requests.get(base + "/.well-known/oauth-authorization-server").json()
client = requests.post(meta["registration_endpoint"],
                       json={"client_name": "Owner", "redirect_uris": ["http://127.0.0.1:5555/cb"]}).json()["client_id"]
session = OAuth2Session(client, redirect_uri="http://127.0.0.1:5555/cb", code_challenge_method="S256",
                        token_endpoint_auth_method="none")
cookies = http.cookiejar.MozillaCookieJar(jar)
cookies.load(ignore_discard=True, ignore_expires=True)
verifier = generate_token(48)
url, _ = session.create_authorization_url(meta["authorization_endpoint"], code_verifier=verifier)
granted = requests.get(url, cookies=cookies, allow_redirects=False)
print(client, session.fetch_token(meta["token_endpoint"], authorization_response=granted.headers["Location"],
                                  code_verifier=verifier)["access_token"])
)PY";

// A client authorised by the administrator (kAuthorisedClient, written
// under root): its id and its access token, or none when a step failed.
std::optional<std::pair<std::string, std::string>> authorisedClient(const fs::path& root, const std::string& base,
                                                                    const std::string& adminJar) {
  if (!fs::exists(root / "client.py")) std::ofstream(root / "client.py") << kAuthorisedClient;
  const std::string made = capture("/usr/bin/python3 " + (root / "client.py").string() + " " + base + " " + adminJar +
                                   " 2>&1");
  std::smatch m;
  if (!std::regex_search(made, m, std::regex("^(\\S+) (\\S+)\n"))) {
    ADD_FAILURE() << made;
    return std::nullopt;
  }
  return std::make_pair(m[1].str(), m[2].str());
}

// n strangers revoking guessed tokens ending in suffix for seconds through
// a client of their own (kGuessingRevoker, written under root): the count
// of each answer, or empty when no client could be registered.
std::string guessingRevokers(const fs::path& root, const std::string& base, const std::string& suffix, int n,
                             int seconds) {
  const std::string stranger = jsonField(
      capture("curl -s -X POST -H 'Content-Type: application/json' --data "
              "'{\"client_name\":\"Stranger\",\"redirect_uris\":[\"http://127.0.0.1:5555/cb\"]}' " + base +
              "/oauth/v1/register"),
      "client_id");
  if (stranger.empty()) {
    ADD_FAILURE() << "no client for the strangers";
    return "";
  }
  std::ofstream(root / "revoker.py") << kGuessingRevoker;
  std::string counts = capture("/usr/bin/python3 " + (root / "revoker.py").string() + " " + base + " " + stranger +
                               " " + suffix + " " + std::to_string(n) + " " + std::to_string(seconds));
  if (!counts.empty() && counts.back() == '\n') counts.pop_back();
  return counts;
}

// A client's revocation of its access token: the status and the seconds.
std::string revoke(const std::string& base, const std::string& client, const std::string& token) {
  return capture("curl -s -o /dev/null -w '%{http_code} %{time_total}' --data 'token=" + token + "&client_id=" +
                 client + "&token_type_hint=access_token' " + base + "/oauth/v1/revoke");
}

// Wrong passwords for one account from many addresses at once: at most the
// account's budget of them is checked, the rest refused unchecked, counted
// and logged once; its owner with a device token signs in meanwhile as
// quickly as without them. Past the budget no password of the account is
// checked, right or wrong, by the login or by HTTP Basic, from a new
// address: all are told the same pause, while her API key and her session
// still let her in; a restart keeps the budget spent. Access tokens made
// before the restart are revoked by their clients under 300 guessing
// revokers.
class AccountBudget : public ResolvedServer {
 protected:
  void GuessFromManyAddresses(const std::string& database) {
    const int port = halyard::util::testing::FreeLoopbackPort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string settings = kPublishingConfig +
                           "[Password]\nBcryptCost = 4\n[Authentication]\nBasicAuth = true\nAPIKeyBcryptCost = 10\n"
                           "[Metrics]\nPrometheusListen = 127.0.0.1:0\n[Server]\nAddress = " + base + "/\n" + database;
    const std::string listen = "[HTTP]\nListen = 127.0.0.1:0\n";
    ASSERT_NE(settings.find(listen), std::string::npos);
    settings.replace(settings.find(listen), listen.size(), "[HTTP]\nListen = 127.0.0.1:" + std::to_string(port) + "\n");
    const std::string config = writeConfig(settings);
    auto p = std::make_unique<ServerProcess>(std::vector<std::string>{"--config", config});
    auto s = SetUpPublishing(*p, root_);
    ASSERT_TRUE(s);
    const std::string metricsPort = httpPort(*p, "Prometheus metrics");
    ASSERT_FALSE(metricsPort.empty()) << p->Output();
    const std::string jar = "-c " + (root_ / "owner.jar").string() + " -b " + (root_ / "owner.jar").string();
    const Answer first = loginAt(s->base, "boss", kPassword, std::chrono::steady_clock::now(), 0ms, "127.0.0.1",
                                 false, jar);
    ASSERT_NE(first.reply.find("Set-Cookie: halyard-device="), std::string::npos) << first.reply;
    const Answer quiet = loginAt(s->base, "boss", kPassword, std::chrono::steady_clock::now(), 0ms, "127.0.0.1",
                                 false, jar);
    // Access tokens of a client, made now and revoked after the restart.
    std::vector<std::pair<std::string, std::string>> tokens;
    for (int i = 0; i < 5; ++i) {
      auto made = authorisedClient(root_, base, s->adminJar);
      ASSERT_TRUE(made);
      tokens.push_back(*made);
    }

    constexpr int kAddresses = 300;
    constexpr int kBudget = 100;
    const auto start = std::chrono::steady_clock::now();
    std::string codes;
    std::thread flood([&] { codes = guessesFromAddresses(s->base, root_ / "guesses.curl", kAddresses, "boss"); });
    const Answer owner = loginAt(s->base, "boss", kPassword, start, 300ms, "127.0.0.1", false, jar);
    flood.join();

    EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), kAddresses);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), '4'), kAddresses) << "every guess got 401: " << codes;
    EXPECT_TRUE(owner.reply.starts_with("HTTP/1.1 200 OK\r\n")) << owner.reply;
    EXPECT_LT(owner.took, quiet.took + 1.0) << "the owner's token took her past the guesses";
    std::printf("the owner's sign-in with her token took %.3f s without guesses and %.3f s during %d from as many "
                "addresses\n",
                quiet.took, owner.took, kAddresses);

    // Strangers past the spent budget, from new addresses: none is checked,
    // so none writes a failed sign-in's audit entry.
    const std::string auditCount = "SELECT COUNT(*) FROM audit_logs WHERE action = 'user_login_failure'";
    const auto failures = [&] {
      const std::string url = setting(database, "URL");
      const std::string sqlite = setting(database, "Dir") + "/halyard.db";
      return std::stoi(url.empty() ? capture("sqlite3 " + sqlite + " \"" + auditCount + "\"")
                                   : capture("psql -At '" + url + "' -c \"" + auditCount + "\""));
    };
    const auto strangers = [&](const std::string& base, const std::string& tag) {
      const int before = failures();
      const struct {
        std::string name, password, from;
        bool basic;
      } tries[] = {
          {"login, right password", kPassword, "127.0.1.1", false},
          {"login, wrong password", "guess", "127.0.1.2", false},
          {"HTTP Basic, right password", kPassword, "127.0.1.3", true},
      };
      std::set<std::string> bodies;
      for (const auto& t : tries) {
        SCOPED_TRACE(tag + ", " + t.name);
        const Answer a = loginAt(base, "boss", t.password, std::chrono::steady_clock::now(), 0ms, t.from, t.basic);
        EXPECT_TRUE(a.reply.starts_with("HTTP/1.1 401 ")) << a.reply;
        EXPECT_EQ(a.reply.find("Set-Cookie: halyard-device="), std::string::npos) << a.reply;
        bodies.insert(a.reply.substr(a.reply.find("\r\n\r\n") + 4));
      }
      EXPECT_EQ(failures(), before) << tag << ": the password provider saw no check";
      EXPECT_EQ(bodies.size(), 1u) << tag << ": right and wrong are told the same";
      const std::string told = bodies.empty() ? "" : *bodies.begin();
      EXPECT_TRUE(std::regex_search(told, std::regex("Sign-ins with a password are paused for this account until "
                                                     "[0-2][0-9]:[0-5][0-9] UTC after too many failed attempts. "
                                                     "Sign in from a device you have signed in from before, or ask "
                                                     "your administrator for help.")))
          << told;
      std::printf("%s, a stranger's right password from a new address: %s\n", tag.c_str(), told.c_str());
      for (const std::string& way : {s->byKey, WithXSRF(s->adminJar)}) {
        EXPECT_EQ(capture("curl -s -o /dev/null -w '%{http_code}'" + way + base + "/__api__/v1/user"), "200") << way;
      }
    };
    strangers(s->base, "past the budget");

    const std::string scrape = capture("curl -s http://127.0.0.1:" + metricsPort + "/metrics");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        scrape, m, std::regex("halyard_http_login_refused_unchecked_total\\{reason=\"too_many_failures\"\\} ([0-9]+)")))
        << scrape;
    EXPECT_EQ(std::stoi(m[1]), kAddresses - kBudget + 3) << "the guesses past the budget and the strangers'";
    // The log quotes the line's own quotes.
    EXPECT_TRUE(p->WaitForInOrder({"Refused unchecked login attempts for account ", "boss",
                                   ": " + std::to_string(kAddresses - kBudget + 3) +
                                       " (100 failed attempts within 1h0m0s)"},
                                  30s))
        << p->Output();
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(), 0) << "the server ran to its orderly end\n" << p->Output();

    p = std::make_unique<ServerProcess>(std::vector<std::string>{"--config", config});
    ASSERT_FALSE(httpPort(*p).empty()) << p->Output();
    ASSERT_TRUE(p->WaitFor(kReachedTheEnd)) << p->Output();
    strangers(base, "after a restart");
    const int beforeGuesses = failures();
    const std::string again = guessesFromAddresses(base, root_ / "again.curl", 20, "boss");
    EXPECT_EQ(std::count(again.begin(), again.end(), '4'), 20) << again;
    EXPECT_EQ(failures(), beforeGuesses) << "no guess was checked after the restart";

    // Each client revokes its token while 300 strangers revoke guesses
    // ending in the first token's last four characters.
    std::string counts;
    std::thread revokers(
        [&] { counts = guessingRevokers(root_, base, tokens[0].second.substr(tokens[0].second.size() - 4), 300, 12); });
    std::this_thread::sleep_for(4s);
    std::vector<std::string> revoked(tokens.size());
    std::vector<std::thread> owners;
    for (size_t i = 0; i < tokens.size(); ++i) {
      owners.emplace_back([&, i] { revoked[i] = revoke(base, tokens[i].first, tokens[i].second); });
    }
    for (std::thread& t : owners) t.join();
    revokers.join();
    int succeeded = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string used = capture("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " +
                                       tokens[i].second + "' " + base + "/__api__/v1/user");
      EXPECT_TRUE(revoked[i].starts_with("200 ")) << revoked[i];
      EXPECT_EQ(used, "401") << "the token is gone";
      if (revoked[i].starts_with("200 ") && used == "401") ++succeeded;
    }
    std::printf("%d of %zu revocations of tokens made before the restart succeeded during 300 guessing revokers "
                "(%s): %s s, %s s, %s s, %s s, %s s\n",
                succeeded, tokens.size(), counts.c_str(), revoked[0].c_str(), revoked[1].c_str(), revoked[2].c_str(),
                revoked[3].c_str(), revoked[4].c_str());
    EXPECT_EQ(counts.find("503="), std::string::npos) << "no guess needed a hash: " << counts;
    EXPECT_EQ(counts.find("error="), std::string::npos) << counts;
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << "the server ran to its orderly end\n" << p->Output();
  }
  // The value of name in the database's settings, or empty.
  static std::string setting(const std::string& database, const std::string& name) {
    const std::string marker = "\n" + name + " = ";
    const size_t at = database.find(marker);
    if (at == std::string::npos) return "";
    const size_t from = at + marker.size();
    return database.substr(from, database.find('\n', from) - from);
  }
};

TEST_F(AccountBudget, PastTheBudgetNoPasswordIsCheckedBeforeOrAfterARestart) {
  MemoryDir db;
  ASSERT_FALSE(db.path.empty());
  GuessFromManyAddresses("[SQLite]\nDir = " + db.path + "\n");
}

// The suite name gives the case the postgres label.
class PostgresAccountBudget : public AccountBudget {};

TEST_F(PostgresAccountBudget, PastTheBudgetNoPasswordIsCheckedBeforeOrAfterARestart) {
  auto cluster = halyard::store::testing::PgCluster::Shared();
  if (!cluster) GTEST_SKIP() << cluster.error().Message();
  auto url = (*cluster)->CreateDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  GuessFromManyAddresses("[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n");
}

// Strangers revoke guessed tokens ending in a client's token's last four
// characters; meanwhile the client revokes its own token, which is gone
// afterwards, and the guesses, found by no digest, cost the server less than
// a core.
TEST_F(ResolvedServer, AClientRevokesItsOwnTokenWhileStrangersRevokeGuessesOfIt) {
  const int port = halyard::util::testing::FreeLoopbackPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ServerProcess p({"--config", writeConfig(kPublishingConfig + kDefaultHashCosts + "[HTTP]\nListen = 127.0.0.1:" +
                                           std::to_string(port) + "\n[Server]\nAddress = " + base + "/\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  auto owner = authorisedClient(root_, base, s->adminJar);
  ASSERT_TRUE(owner);
  const std::string client = owner->first, token = owner->second;

  constexpr int kStrangers = 300;
  constexpr int kSeconds = 12;
  const double before = cpuSeconds(p.Pid());
  const auto start = std::chrono::steady_clock::now();
  std::string counts;
  std::thread flood(
      [&] { counts = guessingRevokers(root_, base, token.substr(token.size() - 4), kStrangers, kSeconds); });
  std::this_thread::sleep_for(4s);
  const std::string revoked = revoke(base, client, token);
  const std::string used = capture("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + token + "' " +
                                   base + "/__api__/v1/user");
  flood.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cores = (cpuSeconds(p.Pid()) - before) / wall;
  std::printf("the client's revocation during %d strangers' guesses (%s): %s s; the server used %.2f cores\n",
              kStrangers, counts.c_str(), revoked.c_str(), cores);
  EXPECT_TRUE(revoked.starts_with("200 ")) << "the client's own revocation went through: " << revoked;
  EXPECT_EQ(used, "401") << "and its token is gone";
  EXPECT_EQ(counts.find("503="), std::string::npos) << "no guess needed a hash: " << counts;
  EXPECT_EQ(counts.find("error="), std::string::npos) << counts;
  EXPECT_LT(cores, 1.0) << "guesses stay cheap for the server";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << "the server ran to its orderly end\n" << p.Output();
}

// Behind nginx, with the server started under a shell's usual open-file
// limit (hard as well as soft, so that raising it cannot help): the proxy's
// connections carry every client's, and 300 made-up names from one client
// leave another client's sign-in as quick as without them.
TEST_F(ResolvedServer, BehindNginxAFloodOfMadeUpNamesLeavesAnotherClientsSignInAnswered) {
  MemoryDir db;
  ASSERT_FALSE(db.path.empty());
  std::string config = kPublishingConfig + "[Password]\nBcryptCost = 4\n[SQLite]\nDir = " + db.path + "\n";
  const std::string listen = "[HTTP]\nListen = 127.0.0.1:0\n";
  ASSERT_NE(config.find(listen), std::string::npos);
  config.replace(config.find(listen), listen.size(), listen + "FrontProxy = 127.0.0.1\n");
  ServerProcess p(UnderOpenFileLimit(1024, 1024, {"--config", writeConfig(config)}), SharedFilesEnv(), kPrlimit);
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  for (const std::string line : {R"(Resource limits: {\"nofile\":{\"soft\":1024,\"hard\":1024}})",
                                  "Connections held open by one client address are capped at 256",
                                  "Connections from the front proxies [127.0.0.1] carry many clients' requests: they "
                                  "are not capped per address (HTTP.FrontProxy)"}) {
    ASSERT_TRUE(p.WaitForInOrder({line})) << line << "\n" << p.Output();
  }
  EXPECT_TRUE(p.WaitForInOrder({"Warning: HTTP.FrontProxy lists [127.0.0.1], an address of this host, while content "
                                "runs on this host",
                                R"(list \"unix\" instead.)"}))
      << "content on this host connects from the proxy's address";
  FrontNginx nginx(root_ / "nginx", s->base.substr(s->base.find("//") + 2));
  ASSERT_TRUE(nginx.Started()) << nginx.Output();

  // Each wait judged by the median of three, against the same sign-in
  // through the same proxy without the flood: a busy machine slows both.
  constexpr int kFlood = 300;
  const auto median = [](std::vector<Answer> all) {
    std::sort(all.begin(), all.end(), [](const Answer& a, const Answer& b) { return a.took < b.took; });
    return all[all.size() / 2];
  };
  std::vector<Answer> quiet, flooded;
  for (int i = 0; i < 3; ++i) {
    quiet.push_back(loginAt(nginx.Base(), "boss", kPassword, std::chrono::steady_clock::now(), 0ms, "127.0.0.2"));
  }
  const auto start = std::chrono::steady_clock::now();
  std::string codes;
  double floodEnded = 0;
  std::thread flood([&] {
    codes = floodOfNames(nginx.Base(), root_ / "names.curl", kFlood, "127.0.0.1", false);
    floodEnded = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  for (const auto at : {1000ms, 1300ms, 1600ms}) {
    flooded.push_back(loginAt(nginx.Base(), "BOSS", kPassword, start, at, "127.0.0.2"));
  }
  flood.join();

  for (const std::vector<Answer>* answers : {&quiet, &flooded}) {
    for (const Answer& a : *answers) EXPECT_TRUE(a.reply.starts_with("HTTP/1.1 200 OK\r\n")) << a.reply;
  }
  EXPECT_GT(floodEnded, flooded.back().seconds) << "the sign-ins were made during the flood";
  EXPECT_LT(median(flooded).took, median(quiet).took + 0.2) << "the other client's sign-in waited for nobody's names";
  EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), kFlood);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), '4'), kFlood) << "every made-up name got 401, none 502: " << codes;
  EXPECT_EQ(p.Output().find("127.0.0.1 holds"), std::string::npos) << "the proxy is not one capped client";
  std::printf("behind nginx under a 1,024-descriptor limit: another client's sign-in took %.3f, %.3f, %.3f s without "
              "a flood and %.3f, %.3f, %.3f s during %d made-up names from one client (answered over %.1f s)\n",
              quiet[0].took, quiet[1].took, quiet[2].took, flooded[0].took, flooded[1].took, flooded[2].took, kFlood,
              floodEnded);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << "the server ran to its orderly end\n" << p.Output();
}

}  // namespace
}  // namespace hyit
