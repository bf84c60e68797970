// Password guessing and password length against the real server: wrong
// passwords for one account are checked one at a time, each after the
// failed-login hold of the one before, and passwords over bcrypt's limit are
// refused by name.
#include <signal.h>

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
};

// A login of user with password, begun at start + delay.
Answer loginAt(const std::string& base, const std::string& user, const std::string& password,
               std::chrono::steady_clock::time_point start, std::chrono::milliseconds delay = 0ms) {
  std::this_thread::sleep_until(start + delay);
  Answer a;
  a.reply = capture("curl -s -i -X POST" + kJSONType + "--data '{\"username\":\"" + user + "\",\"password\":\"" +
                    password + "\"}' " + base + "/__login__");
  a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return a;
}

TEST_F(ResolvedServer, GuessingOneAccountCostsTheHoldPerAttemptAndLongPasswordsAreRefused) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig + "[Password]\nBcryptCost = 4\n")});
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

  // Wrong passwords for boss all at once; vic logs in meanwhile, and boss's
  // right password comes last, behind the wrong ones.
  constexpr int kWrong = 6;
  const std::string db = (root_ / "data" / "db" / "halyard.db").string();
  auto failures = [&] {
    return capture("sqlite3 " + db + " \"SELECT COUNT(*) FROM audit_logs WHERE action = 'user_login_failure'\"");
  };
  const std::string failuresBefore = failures();
  const auto start = std::chrono::steady_clock::now();
  std::vector<Answer> wrong(kWrong);
  Answer other, right;
  std::vector<std::thread> clients;
  for (int i = 0; i < kWrong; ++i) {
    clients.emplace_back([&, i] { wrong[i] = loginAt(s->base, "boss", "guess-" + std::to_string(i), start); });
  }
  clients.emplace_back([&] { other = loginAt(s->base, "vic", kPassword, start, 300ms); });
  clients.emplace_back([&] { right = loginAt(s->base, "BOSS", kPassword, start, 600ms); });
  for (std::thread& t : clients) t.join();

  double last = 0;
  for (const Answer& a : wrong) {
    EXPECT_TRUE(a.reply.starts_with("HTTP/1.1 401 ")) << a.reply;
    last = std::max(last, a.seconds);
  }
  EXPECT_GE(last, kWrong * 2.0) << "each wrong password waited for the hold of the one before";
  EXPECT_TRUE(other.reply.starts_with("HTTP/1.1 200 OK\r\n")) << other.reply;
  EXPECT_LT(other.seconds, 0.3 + 2.0) << "another account is not slowed";
  EXPECT_TRUE(right.reply.starts_with("HTTP/1.1 200 OK\r\n")) << right.reply;
  EXPECT_NE(right.reply.find("Set-Cookie: dockhand="), std::string::npos) << right.reply;
  EXPECT_GE(right.seconds, kWrong * 2.0) << "the right password waited its turn";
  EXPECT_EQ(std::stoi(failures()) - std::stoi(failuresBefore), kWrong) << "each attempt counted once";

  const std::string again = s->Login("vic", (root_ / "vic-again").string());
  EXPECT_TRUE(again.starts_with("HTTP/1.1 200 OK\r\n")) << again;
  std::printf("last wrong answer %.1f s, right password %.1f s, other account %.2f s\n", last, right.seconds,
              other.seconds);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << "the server ran to its orderly end\n" << p.Output();
}

}  // namespace
}  // namespace hyit
