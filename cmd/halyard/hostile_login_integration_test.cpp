// Password guessing and password length against the real server: a flood
// of wrong passwords for one account from one address neither slows the
// account's owner at another address nor lets its own guesses past the
// failed-login hold, and passwords over bcrypt's limit are refused by name.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cmd/halyard/integration_fixture.h"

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
// the API.
Answer loginAt(const std::string& base, const std::string& user, const std::string& password,
               std::chrono::steady_clock::time_point start, std::chrono::milliseconds delay = 0ms,
               const std::string& from = "127.0.0.1", bool basic = false) {
  std::this_thread::sleep_until(start + delay);
  const auto began = std::chrono::steady_clock::now();
  Answer a;
  const std::string curl = "curl -s -i --interface " + from + " ";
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

}  // namespace
}  // namespace hyit
