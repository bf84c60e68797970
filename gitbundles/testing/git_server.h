// For tests only: repositories served over smart HTTP by
// gitbundles/testdata/git_http_server.py, and shell steps on them. The test
// binary defines HALYARD_SOURCE_DIR.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace halyard::gitbundles::testing {

// Runs cmd in dir through the shell; its exit status.
inline int Sh(const std::string& dir, const std::string& cmd) {
  return std::system(("cd '" + dir + "' && (" + cmd + ") >/dev/null 2>&1").c_str());
}

// Commits what step does in the work tree.
inline bool Commit(const std::string& work, const std::string& step, const std::string& message) {
  return Sh(work, step + " && git add -A && git -c user.name=t -c user.email=t@x commit -qm '" + message + "'") == 0;
}

// A bare repository dir/<name>.git whose branch holds the files written by
// the shell step fill (run in a work tree), committed as one commit.
inline bool MakeRepo(const std::string& dir, const std::string& name, const std::string& branch,
                     const std::string& fill) {
  std::filesystem::create_directories(dir);
  const std::string work = dir + "/" + name + ".work";
  return Sh(dir, "git init -q --bare -b " + branch + " " + name + ".git && git init -q -b " + branch + " " +
                     name + ".work") == 0 &&
         Commit(work, fill, "initial") && Sh(work, "git push -q ../" + name + ".git HEAD:" + branch) == 0;
}

// The commit a ref names in a repository.
inline std::string RevParse(const std::string& repo, const std::string& ref) {
  const std::string out = repo + "/.rev";
  if (std::system(("git -C '" + repo + "' rev-parse '" + ref + "' > '" + out + "' 2>/dev/null").c_str()) != 0) {
    return "";
  }
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  return line;
}

class GitHTTPServer {
 public:
  GitHTTPServer() = default;
  GitHTTPServer(const GitHTTPServer&) = delete;
  GitHTTPServer& operator=(const GitHTTPServer&) = delete;
  ~GitHTTPServer() { Stop(); }

  // Serves root; extra are the script's switches (--user U:P, --stall,
  // --redirect URL, --after-fetch CMD, --bind A, --port N). The port, or 0.
  int Start(const std::string& root, const std::vector<std::string>& extra) {
    static int started = 0;  // servers of one root keep their own logs
    state_ = root + "/.server" + std::to_string(++started);
    std::filesystem::remove(state_ + ".port");
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(HALYARD_SOURCE_DIR) + "/gitbundles/testdata/git_http_server.py",
                                     root, state_ + ".port", state_ + ".log"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(state_ + ".port");
      int port = 0;
      if (in >> port && port > 0) return port;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  // The request lines it has seen.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::ifstream in(state_ + ".log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  std::string state_;
};

}  // namespace halyard::gitbundles::testing
