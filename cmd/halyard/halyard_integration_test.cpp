// Runs the built server binary as a user would and checks what it says and
// how it ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The server process with its standard output and error read into one text.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("KELBROOK_HALYARD_") && !entry.starts_with("HALYARD_")) env.emplace_back(entry);
    }
    args.insert(args.begin(), HALYARD_BINARY);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }

  ~ServerProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  // Whether the output came to match re before the timeout.
  bool WaitFor(const std::regex& re, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::regex_search(out_, re); });
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or 128 + the signal that ended the process.
  int Wait(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

std::string writeConfig() {
  std::string path = ::testing::TempDir() + "halyard-it-" + std::to_string(::getpid()) + ".gcfg";
  std::ofstream(path) << "[Server]\nDataDir = /tmp/halyard-it-data\n";
  return path;
}

TEST(HalyardServer, VersionPrintsVersionAndBuildAndExits) {
  ServerProcess p({"--listen", ":3939", "--version"});
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_TRUE(std::regex_match(p.Output(), std::regex(R"(Version: \d{4}\.\d{2}\.\d+\nBuild: v\S+\n)")))
      << p.Output();
}

TEST(HalyardServer, ConfigurationFileIsRequiredAndMustExist) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "Error: Unable to load configuration: No configuration loaded. Specify a configuration file using "
           "--config file.gcfg."},
      {{"--config", "/nonexistent/halyard.gcfg"},
       "Error: Unable to load configuration: Couldn't read configuration file '/nonexistent/halyard.gcfg': stat "
       "/nonexistent/halyard.gcfg: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ServerProcess p(c.args);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Output().find(c.message), std::string::npos) << p.Output();
  }
}

TEST(HalyardServer, RunsUntilTerminatedAndDumpsStacksOnUser1) {
  const std::string config = writeConfig();
  ServerProcess p({"--config=" + config});
  ASSERT_TRUE(p.WaitFor(std::regex("Not built yet: the web layer"))) << p.Output();
  const std::string startup = p.Output();
  EXPECT_NE(startup.find("Found configuration file '" + config + "'"), std::string::npos) << startup;
  EXPECT_NE(startup.find("Starting Orvane Halyard v"), std::string::npos) << startup;
  EXPECT_TRUE(std::regex_search(startup, std::regex("Startup phase complete.*startup.phase=configuration")))
      << startup;
  // The steps are reported in start-up order.
  EXPECT_LT(startup.find("Not built yet: the database"), startup.find("Not built yet: the web layer"));

  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitFor(std::regex("configuration reload is not built yet"))) << p.Output();

  p.Signal(SIGUSR1);
  ASSERT_TRUE(p.WaitFor(std::regex("User requested a stack dump of all threads"))) << p.Output();
  const std::string out = p.Output();
  const std::string dump = out.substr(out.find("User requested a stack dump"));
  const std::regex block(R"(thread \d+ )");
  auto blocks = std::distance(std::sregex_iterator(dump.begin(), dump.end(), block), std::sregex_iterator());
  EXPECT_GE(blocks, 3) << dump;  // main, signal and dumper threads at least

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_NE(p.Output().find("Received signal terminated; shutting down"), std::string::npos) << p.Output();
  std::remove(config.c_str());
}

TEST(HalyardServer, InterruptEndsCleanlyAndStackDumpsCanBeTurnedOff) {
  const std::string config = writeConfig();
  ServerProcess p({"--config", config, "--debug-stacks=false"});
  ASSERT_TRUE(p.WaitFor(std::regex("Not built yet: the web layer"))) << p.Output();
  // With no dumper the signal is ignored: no dump, and the process lives on.
  p.Signal(SIGUSR1);
  std::this_thread::sleep_for(300ms);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_EQ(p.Output().find("User requested a stack dump"), std::string::npos) << p.Output();
  EXPECT_NE(p.Output().find("Received signal interrupt; shutting down"), std::string::npos) << p.Output();
  std::remove(config.c_str());
}

}  // namespace
